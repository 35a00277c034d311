// ULID time field, base32 text and the per-thread random generator.
#include "records/ulid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

using namespace orvo::ulid;

namespace {

std::string text(const Ulid& u) {
    char out[text_size];
    encode(u, out);
    return std::string(out, text_size);
}

timespec at(long long sec, long nsec) {
    timespec t;
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = nsec;
    return t;
}

void test_time_field() {
    struct Case {
        timespec now;
        std::uint64_t ms;
    } cases[] = {
        {at(0, 0), 0},
        {at(0, 999'999), 0},
        {at(0, 1'000'000), 1},
        {at(1, 999'999'999), 1999},
        {at(1'700'000'000, 123'456'789), 1'700'000'000'123ull},
        {at(-1, 0), 0},
        {at(-1, 500'000'000), 0},  // -0.5 s is before the epoch too
        // Only the low 48 bits are kept.
        {at(281'474'976'710, 656'000'000), 0},
        {at(281'474'976'710, 657'000'000), 1},
    };
    for (const Case& c : cases) {
        CHECK_MSG(time_field(c.now) == c.ms, "%lld.%09ld -> %llu", static_cast<long long>(c.now.tv_sec), c.now.tv_nsec,
                  static_cast<unsigned long long>(time_field(c.now)));
    }
}

void test_encode() {
    struct Case {
        Ulid value;
        const char* text;
    } cases[] = {
        {{0, 0}, "00000000000000000000000000"},
        {{~0ull, ~0ull}, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {{0, 1}, "00000000000000000000000001"},
        {{0, 31}, "0000000000000000000000000Z"},
        {{0, 32}, "00000000000000000000000010"},
        {{1ull << 63, 0}, "40000000000000000000000000"},
        // Published example: time 1469918176385 with all-zero randomness.
        {make(1469918176385ull, 0, 0), "01ARYZ6S410000000000000000"},
        {make(0xFFFF'FFFF'FFFFull, 0, 0), "7ZZZZZZZZZ0000000000000000"},
        {make(0, 0xFFFF, ~0ull), "0000000000ZZZZZZZZZZZZZZZZ"},
        // A digit that straddles the two 64-bit halves (bits 60..64).
        {{1, 0}, "0000000000000G000000000000"},
    };
    for (const Case& c : cases) {
        std::string got = text(c.value);
        CHECK_MSG(got == c.text, "%s != %s", got.c_str(), c.text);
    }
    // The alphabet leaves out I, L, O and U.
    CHECK(std::string(alphabet).find_first_of("ILOU") == std::string::npos);
    CHECK(std::strlen(alphabet) == 32);
}

void test_generate() {
    timespec now = at(1'700'000'000, 5'000'000);
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string t = text(generate(now));
        CHECK(t.substr(0, 10) == text(make(time_field(now), 0, 0)).substr(0, 10));
        seen.insert(t);
    }
    CHECK(seen.size() == 2000);  // 80 random bits: a repeat here is a fault
}

// Draws across the pool's refill boundary and in sizes larger than the pool.
void test_random_bytes_sizes() {
    std::vector<unsigned char> big(5000, 0);
    orvo::ulid::random_bytes(big.data(), big.size());
    std::size_t zeros = 0;
    for (unsigned char b : big) zeros += b == 0;
    CHECK_MSG(zeros < 100, "%zu zero bytes of 5000", zeros);
    std::vector<unsigned char> a(64), b(64);
    random_bytes(a.data(), a.size());
    random_bytes(b.data(), b.size());
    CHECK(a != b);
}

std::vector<std::string> draw(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(text(generate(at(0, 0))));
    return out;
}

void test_threads_differ() {
    draw(1);  // this thread's pool is filled before the others start
    std::vector<std::string> results[4];
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r] { r = draw(200); });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& r : results) all.insert(r.begin(), r.end());
    CHECK(all.size() == 800);
}

// A forked child must not hand out the bits left in its parent's pool.
void test_fork_reseeds() {
    draw(1);
    int pipefd[2];
    CHECK(pipe(pipefd) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        std::string mine = draw(1)[0];
        mine += draw(1)[0];
        ssize_t w = write(pipefd[1], mine.data(), mine.size());
        _exit(w == static_cast<ssize_t>(mine.size()) ? 0 : 1);
    }
    close(pipefd[1]);
    std::string parent = draw(1)[0];
    char buf[2 * text_size];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t r = read(pipefd[0], buf + got, sizeof buf - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK(got == sizeof buf);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's first id and the parent's next one come from the same spot
    // of the inherited pool unless the child refilled.
    CHECK(std::string(buf, text_size) != parent);
}

}  // namespace

int main() {
    test_time_field();
    test_encode();
    test_generate();
    test_random_bytes_sizes();
    test_threads_differ();
    test_fork_reseeds();
    return TEST_MAIN_RETURN();
}
