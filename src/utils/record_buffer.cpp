#include "utils/record_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace pemu {

namespace {

// A thread with a few records keeps a small chunk: some programs start a thread
// per task, thousands of them.
constexpr size_t kFirstChunk = 16 * 1024;
// Bounds the doubling, not a record: from 16 KiB the ninth chunk reaches 4 MiB, and a larger
// record still gets a chunk that holds it.
constexpr size_t kLargestChunk = 4 * 1024 * 1024;

// Rounds up to whole pages: 1 gives 4096, 4097 gives 8192, and 0 stays 0.
size_t page_rounded(size_t size) {
    const size_t page = 4096;
    return (size + page - 1) / page * page;
}

// First chunks given back, kept for the next buffer that starts: a test run
// starts a trace per test, and mapping its one chunk, then unmapping it (a
// TLB flush on every core the process ran on) took half of what starting and
// building a small test's trace cost. A few are kept, whatever the threads.
class FirstChunks {
  public:
    uint8_t* take() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ == 0 ? nullptr : free_[--count_];
    }

    bool keep(uint8_t* data) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == free_.size()) return false;
        free_[count_++] = data;
        return true;
    }

  private:
    std::mutex mutex_;
    std::array<uint8_t*, 8> free_{};
    size_t count_ = 0;
};

// Never destroyed: a buffer may be released after static destructors ran.
FirstChunks& first_chunks() noexcept {
    static FirstChunks* chunks = new FirstChunks();
    return *chunks;
}

// Chunks are mapped with their pages in place: one call fills a whole chunk,
// where touching it page by page took a fault per 4 KiB, a tenth of the cost
// of a record.
uint8_t* map_chunk(size_t capacity) {
    if (capacity == kFirstChunk) {
        if (uint8_t* kept = first_chunks().take()) return kept;
    }
    void* memory = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(memory);
}

void unmap_chunk(RecordBuffer::Chunk& chunk) noexcept {
    if (chunk.data != nullptr &&
        !(chunk.capacity == kFirstChunk && first_chunks().keep(chunk.data))) {
        munmap(chunk.data, chunk.capacity);
    }
    chunk = RecordBuffer::Chunk{};
}

}  // namespace

RecordBuffer::RecordBuffer() noexcept : largest_chunk_(kLargestChunk) {}

RecordBuffer::RecordBuffer(RecordBuffer&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      spare_(std::exchange(other.spare_, Chunk{})),
      count_(std::exchange(other.count_, 0)),
      bytes_(std::exchange(other.bytes_, 0)),
      head_chunks_(std::exchange(other.head_chunks_, 0)),
      head_closed_(std::exchange(other.head_closed_, false)),
      largest_chunk_(other.largest_chunk_) {
    // A descriptor left in the source would be unmapped by both buffers.
    other.chunks_.clear();
}

RecordBuffer& RecordBuffer::operator=(RecordBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        chunks_ = std::move(other.chunks_);
        other.chunks_.clear();
        spare_ = std::exchange(other.spare_, Chunk{});
        count_ = std::exchange(other.count_, 0);
        bytes_ = std::exchange(other.bytes_, 0);
        head_chunks_ = std::exchange(other.head_chunks_, 0);
        head_closed_ = std::exchange(other.head_closed_, false);
        largest_chunk_ = other.largest_chunk_;
    }
    return *this;
}

void RecordBuffer::clear() noexcept {
    for (Chunk& chunk : chunks_) unmap_chunk(chunk);
    chunks_.clear();
    unmap_chunk(spare_);
    count_ = 0;
    bytes_ = 0;
    head_chunks_ = 0;
    head_closed_ = false;
}

void RecordBuffer::close_head() noexcept {
    // A second call keeps the first boundary. Closing an empty buffer gives a head of 0 chunks.
    if (head_closed_) return;
    head_chunks_ = chunks_.size();
    head_closed_ = true;
}

RecordBuffer::Dropped RecordBuffer::drop_oldest_tail(bool keep_newest) noexcept {
    // With a head of 3 chunks, keep_newest needs at least 5 in all, so that one tail chunk remains
    // after the drop.
    if (!head_closed_ || chunks_.size() < head_chunks_ + (keep_newest ? 2 : 1)) return {};
    auto oldest = chunks_.begin() + static_cast<std::ptrdiff_t>(head_chunks_);
    Dropped dropped{oldest->records, oldest->used};
    count_ -= dropped.records;
    bytes_ -= dropped.bytes;
    // Only the address and capacity are kept, so the spare counts as empty. One spare is held at a
    // time.
    if (spare_.data == nullptr) {
        spare_.data = oldest->data;
        spare_.capacity = oldest->capacity;
    } else {
        unmap_chunk(*oldest);
    }
    chunks_.erase(oldest);
    return dropped;
}

RecordBuffer::Chunk& RecordBuffer::chunk_with_room(size_t size) {
    if (!chunks_.empty() && chunks_.back().capacity - chunks_.back().used >= size) {
        return chunks_.back();
    }
    // Chunks grow with the buffer.
    size_t capacity =
        std::min(chunks_.empty() ? kFirstChunk : chunks_.back().capacity * 2, largest_chunk_);
    capacity = page_rounded(std::max(capacity, size));
    // Room in the list is made before mapping: a push_back that threw afterwards would leak the
    // new memory.
    chunks_.reserve(chunks_.size() + 1);
    Chunk chunk;
    chunk.data = take_memory(capacity);
    chunk.capacity = capacity;
    chunks_.push_back(chunk);
    return chunks_.back();
}

// The spare chunk when it is the size wanted, else freshly mapped memory.
uint8_t* RecordBuffer::take_memory(size_t capacity) {
    if (spare_.data != nullptr) {
        // Sizes must match exactly, which is usual once chunks have stopped growing; any other
        // spare is unmapped.
        if (spare_.capacity == capacity) return std::exchange(spare_, Chunk{}).data;
        unmap_chunk(spare_);
    }
    return map_chunk(capacity);
}

void RecordBuffer::append(const uint8_t* data, size_t size) {
    // This may throw, so it runs before any total changes.
    Chunk& chunk = chunk_with_room(size);
    std::memcpy(chunk.data + chunk.used, data, size);
    chunk.used += size;
    chunk.records += 1;
    count_ += 1;
    bytes_ += size;
}

void RecordBuffer::append_run(const uint8_t* data, size_t size, size_t records) {
    if (records == 0) return;
    chunks_.reserve(chunks_.size() + 1);
    Chunk chunk;
    // The minimum of 1 avoids a zero-length mapping, which mmap refuses. A run of 5000 bytes gets
    // 8192, and later appends may use the rest.
    chunk.capacity = page_rounded(std::max<size_t>(size, 1));
    chunk.data = map_chunk(chunk.capacity);
    std::memcpy(chunk.data, data, size);
    chunk.used = size;
    chunk.records = records;
    chunks_.push_back(chunk);
    count_ += records;
    bytes_ += size;
}

void RecordBuffer::prepend(RecordBuffer&& earlier) {
    if (earlier.chunks_.empty()) return;
    // Records put back in front are older than any tail: the head ends where
    // theirs ended, or takes them all in when theirs was still open.
    if (earlier.head_closed_) {
        // With an earlier head of 2 chunks, everything after those 2 becomes tail, this buffer's
        // own head included.
        head_chunks_ = earlier.head_chunks_;
        head_closed_ = true;
    } else if (head_closed_) {
        // An open earlier buffer of 3 chunks before a head of 2 gives a head of 5.
        head_chunks_ += earlier.chunks_.size();
    }
    earlier.chunks_.reserve(earlier.chunks_.size() + chunks_.size());
    for (Chunk& chunk : chunks_) earlier.chunks_.push_back(chunk);
    chunks_ = std::move(earlier.chunks_);
    earlier.chunks_.clear();
    count_ += std::exchange(earlier.count_, 0);
    bytes_ += std::exchange(earlier.bytes_, 0);
}

void RecordBuffer::release_front(size_t n) noexcept {
    n = std::min(n, chunks_.size());
    for (size_t i = 0; i < n; ++i) {
        count_ -= chunks_[i].records;
        bytes_ -= chunks_[i].used;
        unmap_chunk(chunks_[i]);
    }
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(n));
    // Releasing 5 chunks with a head of 3 leaves 0, not an underflow; the head stays closed.
    head_chunks_ -= std::min(n, head_chunks_);
}

}  // namespace pemu
