// Scratch of an encoding: the references it holds and the entries of the maps
// it is writing (the bytes go to the caller's buffer). Inline: the walk pushes
// and truncates them for every container.
#pragma once

#include "encoder/limits.hpp"
#include "utils/utils.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace pemu::encoder {

// A vector of trivially copyable items with room for `N` inline: most values
// need no heap memory at all.
template <class T, size_t N>
class SmallVec {
  public:
    SmallVec() = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        if (items_ != inline_) std::free(items_);
    }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    void push_back(const T& item) {
        if (size_ == capacity_) grow();
        items_[size_++] = item;
    }
    void resize_down(size_t n) { size_ = n; }

  private:
    void grow() {
        size_t capacity = capacity_ * 2;
        auto* bigger = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (bigger == nullptr) throw std::bad_alloc();
        std::memcpy(bigger, items_, size_ * sizeof(T));
        if (items_ != inline_) std::free(items_);
        items_ = bigger;
        capacity_ = capacity;
    }

    T inline_[N];
    T* items_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

// Owned references, one stack for all nesting levels: each container pushes the
// items it will write and truncates back when done.
class RefStack {
  public:
    RefStack() = default;
    RefStack(const RefStack&) = delete;
    RefStack& operator=(const RefStack&) = delete;
    ~RefStack() { truncate(0); }
    size_t size() const { return items_.size(); }
    PyObject* operator[](size_t i) const { return items_[i]; }
    void push(Ref ref) {
        items_.push_back(ref.get());
        ref.release();  // owned by the stack from here on
    }
    void truncate(size_t n) {
        for (size_t i = n; i < items_.size(); ++i) Ref::steal(items_[i]);
        items_.resize_down(n);
    }

  private:
    SmallVec<PyObject*, 2 * kMaxItems + 8> items_;
};

// A dict key's text: the key itself when it is an exact str of at most MAX_STR
// characters (then no two keys of the dict can share it), else a built text.
struct KeyText {
    PyObject* str = nullptr;  // borrowed
    std::string text;
};

// One written entry of a map, by offsets into the output.
struct MapEntry {
    size_t start;  // the key's header
    size_t key;    // the key's bytes
    size_t key_size;
    size_t value;  // the value's first byte
};

}  // namespace pemu::encoder
