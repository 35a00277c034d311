// A use count for objects shared under the interpreter lock.
#pragma once

#include <utility>

namespace orvo {

// A shared use of a T that counts its uses in `uses`: without atomics, since
// every use is made under the interpreter lock. Dropping the last deletes it.
template <class T>
// One assignment serves copies and moves both, taking its operand by value.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class Shared {
public:
    explicit Shared(T* p) noexcept : p_(p) { ++p_->uses; }
    Shared(const Shared& other) noexcept : Shared(other.p_) {}
    // A moved-from Shared holds nothing and is only destroyed or assigned.
    Shared(Shared&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Shared& operator=(Shared other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Shared() {
        if (p_ && --p_->uses == 0) delete p_;
    }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }

private:
    T* p_;
};

}  // namespace orvo
