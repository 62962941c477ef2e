#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace zyvra::locking {

// Thrown by `Atomic::tryWith` when the mutex is held, by any thread including the caller's.
class AtomicLockError : public std::exception {
 public:
  enum class Case { isLocked };

  explicit AtomicLockError(Case which = Case::isLocked) : case_(which) {}
  Case which() const { return case_; }
  const char* what() const noexcept override;

  friend bool operator==(const AtomicLockError& a, const AtomicLockError& b) {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

}  // namespace zyvra::locking

template <>
struct std::hash<zyvra::locking::AtomicLockError> {
  std::size_t operator()(const zyvra::locking::AtomicLockError& error) const noexcept {
    return static_cast<std::size_t>(error.which());
  }
};
