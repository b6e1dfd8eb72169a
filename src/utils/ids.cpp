#include "utils/ids.hpp"

#include "utils/errors.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace pemu {

ClockReading read_clock() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

double timestamp_from(ClockReading reading) {
    if (reading.seconds < 0) throw_internal("System time is before unix epoch");
    return static_cast<double>(reading.seconds) +
           static_cast<double>(reading.nanoseconds) / 1'000'000'000.0;
}

double timestamp() {
    return timestamp_from(read_clock());
}

namespace {

// Bumped in a forked child, so that parent and child never mint the same
// identifiers from the copied generator state.
std::atomic<uint64_t> g_fork_generation{1};

void on_fork_child() {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Per-thread xorshift128+ generator, and the time characters of the last
// millisecond a ULID was made in: a thread mints many identifiers a
// millisecond, and writing the time part cost as much as the random part.
// Trivially destructible on purpose: a thread_local with a destructor would
// run after the thread state is gone.
struct ThreadRandom {
    uint64_t state[2];
    uint64_t generation;  // 0: not seeded yet
    uint64_t millis;      // of time_text; UINT64_MAX: none yet
    char time_text[10];
};
static_assert(std::is_trivially_destructible_v<ThreadRandom>);
thread_local ThreadRandom t_random{{0, 0}, 0, UINT64_MAX, {}};

uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void seed_thread_random(ThreadRandom& rng, uint64_t generation) {
    static std::once_flag atfork_registered;
    std::call_once(atfork_registered, [] { pthread_atfork(nullptr, nullptr, on_fork_child); });
    uint64_t seed[2] = {0, 0};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        // No entropy source: fall back to the clock and the stack address.
        ClockReading now = read_clock();
        seed[0] = static_cast<uint64_t>(now.seconds) * 1'000'000'000ULL +
                  static_cast<uint64_t>(now.nanoseconds);
        seed[1] = reinterpret_cast<uintptr_t>(&rng);
    }
    uint64_t mix = seed[0] ^ (seed[1] << 1);
    rng.state[0] = splitmix64(mix) ^ seed[1];
    rng.state[1] = splitmix64(mix);
    if ((rng.state[0] | rng.state[1]) == 0) rng.state[1] = 1;
    rng.generation = generation;
}

// The thread's generator, seeded (again, in a forked child) when needed.
ThreadRandom& thread_random() {
    ThreadRandom& rng = t_random;
    uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (rng.generation != generation) [[unlikely]] {
        seed_thread_random(rng, generation);
    }
    return rng;
}

uint64_t next_random(ThreadRandom& rng) {
    uint64_t s1 = rng.state[0];
    const uint64_t s0 = rng.state[1];
    rng.state[0] = s0;
    s1 ^= s1 << 23;
    rng.state[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
    return rng.state[1] + s0;
}

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Every 10-bit value as its two characters of base 32: half as many steps.
constexpr std::array<std::array<char, 2>, 1024> kCrockfordPairs = [] {
    std::array<std::array<char, 2>, 1024> pairs{};
    for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kCrockford[i >> 5], kCrockford[i & 31]};
    return pairs;
}();

// Writes `count` (even) characters of base 32 at `out`, the last one from the
// lowest 5 bits.
inline void write_base32(char* out, int count, uint64_t value) {
    for (int i = count - 2; i >= 0; i -= 2) {
        std::memcpy(out + i, kCrockfordPairs[value & 1023].data(), 2);
        value >>= 10;
    }
}

// Writes the 26 characters of a ULID at `out`: 10 for the 48 bits of time (the
// first carries 3 of them), 16 for the 80 random bits. Done in 64-bit pieces, as
// a 128-bit shift per character cost more than the rest of a frame identifier.
void write_ulid(char* out, uint64_t millis, uint16_t random_high, uint64_t random_low) {
    write_base32(out, 10, millis & ((1ULL << 48) - 1));
    // The random part: 16 high bits and the top 4 of the low 64 give 4 characters,
    // the low 60 bits the other 12.
    write_base32(out + 10, 4, (uint64_t{random_high} << 4) | (random_low >> 60));
    write_base32(out + 14, 12, random_low & ((1ULL << 60) - 1));
}

void write_new_ulid(char* out, ClockReading now) {
    ThreadRandom& rng = thread_random();
    uint64_t millis = ulid_millis(now);
    if (millis != rng.millis) {
        write_base32(rng.time_text, 10, millis);
        rng.millis = millis;
    }
    std::memcpy(out, rng.time_text, sizeof rng.time_text);
    auto high = static_cast<uint16_t>(next_random(rng) >> 48);
    uint64_t low = next_random(rng);
    write_base32(out + 10, 4, (uint64_t{high} << 4) | (low >> 60));
    write_base32(out + 14, 12, low & ((1ULL << 60) - 1));
}

}  // namespace

uint64_t ulid_millis(ClockReading reading) noexcept {
    if (reading.seconds < 0) return 0;
    uint64_t millis = static_cast<uint64_t>(reading.seconds) * 1000ULL +
                      static_cast<uint64_t>(reading.nanoseconds) / 1'000'000ULL;
    return millis & ((1ULL << 48) - 1);
}

std::string ulid_text(uint64_t millis, uint16_t random_high, uint64_t random_low) {
    std::string text(26, '0');
    write_ulid(text.data(), millis, random_high, random_low);
    return text;
}

FrameId new_frame_id(ClockReading now) {
    FrameId id;
    std::memcpy(id.text.data(), "frm_", 4);
    write_new_ulid(id.text.data() + 4, now);
    return id;
}

FrameId new_frame_id() {
    return new_frame_id(read_clock());
}

std::string new_trace_id() {
    std::string id = "trc_" + std::string(26, '0');
    write_new_ulid(id.data() + 4, read_clock());
    return id;
}

}  // namespace pemu
