// The growable byte buffer every record and document is written into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

namespace pemu {

// A growable byte buffer. Like std::vector<uint8_t>, but growing it by a few
// bytes neither zero-fills them nor leaves the inline path: records are written
// a handful of bytes at a time on every traced event.
class Bytes {
  public:
    using value_type = uint8_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    // A default-made buffer owns no block: data_ stays null until the first growth.
    Bytes() noexcept = default;
    Bytes(std::initializer_list<uint8_t> values) { append(values.begin(), values.size()); }
    template <class Iterator>
    Bytes(Iterator first, Iterator last) {
        for (; first != last; ++first) push_back(static_cast<uint8_t>(*first));
    }
    Bytes(const Bytes& other) { append(other.data_, other.size_); }
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(const Bytes& other) {
        // Without this test, self-assignment would clear the source as well. The block already
        // held is reused when it is large enough.
        if (this != &other) {
            clear();
            append(other.data_, other.size_);
        }
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        // The old block ends up in `moved` and is freed on return. Assigning a buffer to itself
        // keeps its content, as the swap brings it back.
        Bytes moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Bytes() { std::free(data_); }

    // Grows the buffer by `count` bytes and returns where they start; their
    // content is left to the caller.
    uint8_t* extend(size_t count) {
        // Growing may move the block, so the start is computed afterwards, and the returned
        // pointer holds only until the next growth.
        if (capacity_ - size_ < count) grow(size_ + count);
        uint8_t* at = data_ + size_;
        size_ += count;
        return at;
    }
    void append(const void* bytes, size_t count) {
        // An empty source may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (count != 0) std::memcpy(extend(count), bytes, count);
    }
    void push_back(uint8_t byte) { *extend(1) = byte; }
    template <class Iterator>
    void insert(const_iterator position, Iterator first, Iterator last) {
        // What follows the position is copied out first, since the pushes write over it and may
        // move the block. For the same reason the inserted range must not lie in this buffer.
        Bytes tail(position, cend());
        size_ = static_cast<size_t>(position - data_);
        for (; first != last; ++first) push_back(static_cast<uint8_t>(*first));
        append(tail.data_, tail.size_);
    }
    void reserve(size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }
    void resize(size_t size) {
        if (size > size_) std::memset(extend(size - size_), 0, size - size_);
        size_ = size;
    }
    // Replaces the `old_size` bytes at `at` by `count` new ones, moving what follows.
    void replace(size_t at, size_t old_size, const void* bytes, size_t count) {
        // Needs at + old_size <= size_, or this wraps. It is measured before the size changes:
        // replacing 1 byte at 0 by 3 in a buffer of 10 leaves a tail of 9, moved from offset 1 to
        // 3.
        size_t tail = size_ - at - old_size;
        if (count > old_size) {
            extend(count - old_size);
        } else {
            size_ -= old_size - count;
        }
        // The old and new places of the tail can overlap, hence memmove. It runs before the new
        // bytes are copied, as a longer replacement would overwrite the start of the tail.
        std::memmove(data_ + at + count, data_ + at + old_size, tail);
        if (count != 0) std::memcpy(data_ + at, bytes, count);
    }
    void clear() noexcept { size_ = 0; }
    void swap(Bytes& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t& operator[](size_t i) noexcept { return data_[i]; }
    uint8_t operator[](size_t i) const noexcept { return data_[i]; }
    uint8_t& front() noexcept { return data_[0]; }
    uint8_t& back() noexcept { return data_[size_ - 1]; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    const_iterator cbegin() const noexcept { return data_; }
    const_iterator cend() const noexcept { return data_ + size_; }
    bool operator==(const Bytes& other) const noexcept {
        return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
    }
    bool operator!=(const Bytes& other) const noexcept { return !(*this == other); }

  private:
    void grow(size_t needed) {
        // A full 64-byte block asked for 70 becomes 128, while one asked for 300 gets exactly 300.
        size_t capacity = std::max<size_t>({needed, 2 * capacity_, 64});
        void* grown = std::realloc(data_, capacity);
        // On failure realloc leaves the old block alone and data_ still owns it, so the content
        // survives the throw.
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = capacity;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace pemu
