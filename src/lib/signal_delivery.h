// A caught signal's Python handler made sure to run. The interpreter's own
// handler only notes the signal; the Python handler runs once the main thread
// is back in the interpreter. A signal that comes just before the main thread
// blocks (on a lock, a read), or that another thread takes, leaves it blocked,
// and the handler waits as long as the block lasts, which may be for ever,
// where the default action would have ended the process. Watched here, such a
// signal is sent again to the main thread every few milliseconds until its
// handler has begun: each time it cuts a blocking call short, which lets the
// handler run.
#pragma once

namespace orvo::signal_delivery {

// Wraps the interpreter's handler of `signum` (installed by signal.signal,
// just before) so that the signal is sent again to the calling thread, the
// one that runs the Python handlers, until `taken`. Again in a forked child,
// where the parent's timer is gone. False where it cannot (not Linux; the
// handler is not the interpreter's kind).
bool watch(int signum) noexcept;

// The Python handler of `signum` has begun: it is sent no more.
void taken(int signum) noexcept;

// `signum` is sent again to the watched thread `delay_ns` from now, and then
// as after a delivery, until taken. False when `signum` is not watched.
bool again(int signum, long delay_ns) noexcept;

}  // namespace orvo::signal_delivery
