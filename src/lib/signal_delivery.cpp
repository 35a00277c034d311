// A caught signal sent again to the main thread until its Python handler runs.
#include "lib/signal_delivery.h"

#ifdef __linux__

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace orvo::signal_delivery {

namespace {

// How often a signal is sent again while its handler has not begun.
constexpr long kInterval = 10'000'000;  // ns

struct Watched {
    // The interpreter's handler, which the wrapper calls first.
    std::atomic<void (*)(int)> interpreter{nullptr};
    timer_t timer{};
    // The process the timer was made in (a forked child holds no timer of its
    // parent's), published after the timer: 0 for none.
    std::atomic<pid_t> pid{0};
};

Watched watched[NSIG];

bool in_range(int signum) noexcept {
    return signum > 0 && signum < NSIG;
}

void arm(Watched& w, long first_ns) noexcept {
    if (w.pid.load(std::memory_order_acquire) != getpid()) return;
    itimerspec spec{};
    spec.it_value.tv_sec = first_ns / 1'000'000'000;
    spec.it_value.tv_nsec = first_ns % 1'000'000'000;
    spec.it_interval.tv_nsec = kInterval;
    timer_settime(w.timer, 0, &spec, nullptr);
}

extern "C" void on_signal(int signum) {
    const int saved = errno;
    if (in_range(signum)) {
        Watched& w = watched[signum];
        if (void (*interpreter)(int) = w.interpreter.load(std::memory_order_acquire)) interpreter(signum);
        arm(w, kInterval);
    }
    errno = saved;
}

}  // namespace

bool watch(int signum) noexcept {
    if (!in_range(signum)) return false;
    Watched& w = watched[signum];
    struct sigaction current{};
    if (sigaction(signum, nullptr, &current) != 0) return false;
    if (current.sa_handler != on_signal) {
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
            return false;
        }
        w.interpreter.store(current.sa_handler, std::memory_order_release);
    }
    if (w.pid.load(std::memory_order_acquire) != getpid()) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signum;
        event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
        w.pid.store(0, std::memory_order_release);
        if (timer_create(CLOCK_MONOTONIC, &event, &w.timer) != 0) return false;
        w.pid.store(getpid(), std::memory_order_release);
    }
    if (current.sa_handler == on_signal) return true;
    struct sigaction wrapped = current;
    wrapped.sa_handler = on_signal;
    return sigaction(signum, &wrapped, nullptr) == 0;
}

void taken(int signum) noexcept {
    if (!in_range(signum)) return;
    Watched& w = watched[signum];
    if (w.pid.load(std::memory_order_acquire) != getpid()) return;
    const itimerspec stop{};
    timer_settime(w.timer, 0, &stop, nullptr);
}

bool again(int signum, long delay_ns) noexcept {
    if (!in_range(signum)) return false;
    Watched& w = watched[signum];
    if (w.pid.load(std::memory_order_acquire) != getpid()) return false;
    arm(w, delay_ns > 0 ? delay_ns : 1);
    return true;
}

}  // namespace orvo::signal_delivery

#else  // no per-thread timers: the interpreter's handling as it is

namespace orvo::signal_delivery {

bool watch(int) noexcept {
    return false;
}
void taken(int) noexcept {}
bool again(int, long) noexcept {
    return false;
}

}  // namespace orvo::signal_delivery

#endif
