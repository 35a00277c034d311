// ULIDs: a 48-bit millisecond time and 80 random bits, as 26 base32 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace orvo::ulid {

inline constexpr std::size_t text_size = 26;
inline constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct Ulid {
    std::uint64_t high;  // time field (48 bits) and the top 16 random bits
    std::uint64_t low;   // the other 64 random bits
};

// Whole milliseconds since the epoch, low 48 bits; 0 for a time before it.
std::uint64_t time_field(const timespec& now) noexcept;

// The value with the given time field and 80 random bits (16 high, 64 low).
constexpr Ulid make(std::uint64_t time_ms, std::uint16_t random_high, std::uint64_t random_low) noexcept {
    return {((time_ms & 0xFFFF'FFFF'FFFFull) << 16) | random_high, random_low};
}

// Crockford base32, most significant digit first; writes exactly 26 chars.
void encode(const Ulid& value, char* out) noexcept;

// A fresh value at `now` with bits from this thread's generator.
Ulid generate(const timespec& now) noexcept;

// Fills `out` from this thread's generator: getrandom(2) output, buffered
// per thread and thrown away in a forked child.
void random_bytes(void* out, std::size_t size) noexcept;

}  // namespace orvo::ulid
