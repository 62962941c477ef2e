/*
 * Gives AtomicLockError its text: a static string, so the returned pointer outlives the error
 * object.
 */
#include "Locking/atomic_lock_error.hpp"

namespace zyvra::locking {

namespace {
constexpr const char* kIsLockedText = "The atomic lock is locked.";
}

const char* AtomicLockError::what() const noexcept {
  switch (case_) {
    case Case::isLocked:
      return kIsLockedText;
  }
  return kIsLockedText;
}

}  // namespace zyvra::locking
