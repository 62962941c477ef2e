#pragma once

// Tasks that nobody awaits, and tasks tied to the object that started them.
//
//   detach(refreshMemberInfo());                  // started without waiting
//   auto answer = co_await owned(this, api.get());  // raises OwnerGone if `this` was deleted
//
// OwnerGone is no std::exception on purpose: a controller's `catch (const std::exception&)`
// must not catch it and then touch the deleted controller. detach() drops it silently.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace appcore::router {

struct OwnerGone {};

// Receives the text of a failure that escaped a detached task. Until the analytics error handler
// is installed the default writes it to the console.
using UnhandledErrorHandler = std::function<void(const std::string& what)>;
void setUnhandledErrorHandler(UnhandledErrorHandler handler);
void reportUnhandled(const std::string& what);

namespace detail {
template <class T>
QCoro::Task<void> runDetached(QCoro::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const OwnerGone&) {
  } catch (const std::exception& error) {
    reportUnhandled(error.what());
  } catch (...) {
    reportUnhandled("unknown failure");
  }
}
}  // namespace detail

// Keeps the task running to its end and hands an escaped failure to the unhandled-error handler.
template <class T>
void detach(QCoro::Task<T> task) {
  detail::runDetached(std::move(task));
}

// Awaits `task`, then raises OwnerGone when `owner` was deleted meanwhile (its value or failure
// is dropped), so the awaiting coroutine never resumes into a deleted object. Guard every await
// of a controller's task: `owner` must be alive when owned() is called.
template <class T>
QCoro::Task<T> owned(QObject* owner, QCoro::Task<T> task) {
  QPointer<QObject> guard(owner);
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(task);
    } catch (...) {
      if (!guard) throw OwnerGone{};
      throw;
    }
    if (!guard) throw OwnerGone{};
  } else {
    std::exception_ptr failure;
    std::optional<T> value;
    try {
      T result = co_await std::move(task);
      value.emplace(std::move(result));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!guard) throw OwnerGone{};
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

}  // namespace appcore::router
