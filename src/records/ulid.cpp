// ULID values, their base32 text, and the per-thread random generator behind them.
#include "records/ulid.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace orvo::ulid {

std::uint64_t time_field(const timespec& now) noexcept {
    if (now.tv_sec < 0) return 0;
    std::uint64_t ms =
        static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
    return ms & 0xFFFF'FFFF'FFFFull;
}

void encode(const Ulid& value, char* out) noexcept {
    unsigned __int128 v = (static_cast<unsigned __int128>(value.high) << 64) | value.low;
    // 26 digits of 5 bits cover 130 bits: the first digit holds the top 3.
    for (std::size_t i = text_size; i-- > 0;) {
        out[i] = alphabet[static_cast<unsigned>(v & 31u)];
        v >>= 5;
    }
}

namespace {

// Bits are fetched from the kernel in blocks so that an id costs a copy, not
// a system call. A block belongs to one thread and to one process: the fork
// generation moves on in every child, which makes every inherited block stale.
constexpr std::size_t pool_size = 640;

std::atomic<std::uint64_t> fork_generation{1};

struct Pool {
    unsigned char bytes[pool_size];
    std::size_t used;
    std::uint64_t generation;  // 0: never filled
};

thread_local Pool pool;

void on_fork_child() noexcept {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Ids must never repeat; without a sound source of bits there is no way on.
[[noreturn]] void fatal(const char* why) noexcept {
    std::fprintf(stderr, "orvo: %s\n", why);
    std::abort();
}
[[noreturn]] void no_entropy() noexcept {
    fatal("the operating system gives no random bits (getrandom and /dev/urandom failed)");
}

// For kernels without getrandom, or sandboxes that forbid it.
void fill_from_urandom(unsigned char* out, std::size_t size) noexcept {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) no_entropy();
    while (size > 0) {
        ssize_t got = ::read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) no_entropy();
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    ::close(fd);
}

void fill_from_os(unsigned char* out, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t got = ::getrandom(out, size, 0);
        if (got > 0) {
            out += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
            fill_from_urandom(out, size);
            return;
        } else {
            no_entropy();
        }
    }
}

void refill(Pool& p, std::uint64_t generation) noexcept {
    // Registered before the first block exists, so no block predates it.
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
    if (!fork_handler) fatal("cannot register the fork handler of the random generator");
    int saved_errno = errno;
    fill_from_os(p.bytes, pool_size);
    errno = saved_errno;
    p.used = 0;
    p.generation = generation;
}

}  // namespace

void random_bytes(void* out, std::size_t size) noexcept {
    auto* dst = static_cast<unsigned char*>(out);
    Pool& p = pool;
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    while (size > 0) {
        if (p.generation != generation || p.used == pool_size) refill(p, generation);
        std::size_t n = std::min(size, pool_size - p.used);
        std::memcpy(dst, p.bytes + p.used, n);
        p.used += n;
        dst += n;
        size -= n;
    }
}

Ulid generate(const timespec& now) noexcept {
    unsigned char bits[10];
    random_bytes(bits, sizeof bits);
    std::uint16_t high = static_cast<std::uint16_t>((bits[0] << 8) | bits[1]);
    std::uint64_t low = 0;
    for (std::size_t i = 2; i < sizeof bits; ++i) low = (low << 8) | bits[i];
    return make(time_field(now), high, low);
}

}  // namespace orvo::ulid
