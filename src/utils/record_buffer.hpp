// The memory-mapped store of a thread's encoded records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pemu {

// Encoded records stored back to back in large chunks of memory mapped for them
// alone: a record costs its own bytes and nothing more, and a chunk's pages go
// back to the system as soon as the chunk is released (written into a document
// or discarded), so building a trace does not double the memory it needs. Only
// a few chunks of the smallest size (128 KiB in all) are kept for the next
// buffers to start.
class RecordBuffer {
  public:
    // A run of whole records, back to back.
    struct Chunk {
        uint8_t* data = nullptr;
        size_t used = 0;
        size_t capacity = 0;
        size_t records = 0;
    };

    RecordBuffer() noexcept;
    RecordBuffer(RecordBuffer&& other) noexcept;
    RecordBuffer& operator=(RecordBuffer&& other) noexcept;
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    ~RecordBuffer() { clear(); }

    // Copies one record to the end.
    void append(const uint8_t* data, size_t size);
    // Copies `records` whole records held in `data` to the end, as one run.
    void append_run(const uint8_t* data, size_t size, size_t records);
    // Puts every record of `earlier` in front of this buffer's records.
    void prepend(RecordBuffer&& earlier);
    void clear() noexcept;

    size_t count() const noexcept { return count_; }
    size_t size_bytes() const noexcept { return bytes_; }
    const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
    // Releases the first `n` chunks (their records were copied elsewhere).
    void release_front(size_t n) noexcept;

    // Under a size cap a buffer keeps its beginning (the head) and a ring of its
    // latest records (the tail). Closing the head makes every later chunk part
    // of the tail; until then there is no tail.
    void close_head() noexcept;
    bool head_closed() const noexcept { return head_closed_; }
    // Chunks of the head, at the front; all chunks while the head is open.
    size_t head_chunks() const noexcept { return head_closed_ ? head_chunks_ : chunks_.size(); }
    // Releases the oldest chunk of the tail; the newest one only when
    // `keep_newest` is false (it is being filled). What it held, or nothing.
    struct Dropped {
        size_t records = 0;
        size_t bytes = 0;
    };
    Dropped drop_oldest_tail(bool keep_newest) noexcept;
    // Caps the size of chunks mapped from now on (a small size cap wants a
    // finer ring than the default chunks give).
    void limit_chunk_size(size_t largest) noexcept { largest_chunk_ = largest; }

  private:
    Chunk& chunk_with_room(size_t size);
    uint8_t* take_memory(size_t capacity);
    std::vector<Chunk> chunks_;
    // The last chunk the ring dropped, kept for the next one: a capped trace
    // drops a chunk each time it fills one, and mapping a fresh one each time
    // cost a quarter of the recording's time in page faults.
    Chunk spare_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    size_t head_chunks_ = 0;
    bool head_closed_ = false;
    size_t largest_chunk_;
};

}  // namespace pemu
