// The borrow state that guards a profiler record against re-entrant use.
#pragma once

#include <cstdint>

#include "lib/errors.h"

namespace orvo {

class BorrowState {
public:
    // Exclusive: only from free. Raises RuntimeError "Already borrowed".
    void take_exclusive() {
        if (state_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
        state_ = kExclusive;
    }
    void release_exclusive() noexcept { state_ = 0; }
    // Shared: from free or shared. Raises RuntimeError "Already mutably borrowed".
    void take_shared() {
        if (state_ == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++state_;
    }
    void release_shared() noexcept { --state_; }
    bool is_free() const noexcept { return state_ == 0; }

private:
    static constexpr std::intptr_t kExclusive = -1;
    std::intptr_t state_ = 0;  // 0 free, n > 0 shared by n, -1 exclusive
};

// Holds a borrow for a scope and gives it back on every path.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowState& s) : s_(s) { s_.take_exclusive(); }
    ~ExclusiveBorrow() { s_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowState& s_;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowState& s) : s_(s) { s_.take_shared(); }
    ~SharedBorrow() { s_.release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowState& s_;
};

}  // namespace orvo
