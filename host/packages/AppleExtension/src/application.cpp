/*
 * Keeps the process-wide application, passes quit and reopen questions to its delegate, and runs
 * clean-up work before quitting. Clean-up goes to the global pool, and the termination that
 * follows is queued on the main queue. setShared must have stored an application before either
 * form of terminateAfter is called, or that call throws std::logic_error.
 */
#include "AppleExtension/application.hpp"

#include <Dispatch/global_queue.hpp>
#include <Dispatch/main_queue.hpp>
#include <mutex>
#include <stdexcept>

namespace zyvra::apple_extension {

namespace {

std::mutex sharedMutex;
std::shared_ptr<Application>& sharedApplication() {
  // Allocated once and never deleted, so no destructor at process exit takes the pointer from
  // threads still running.
  static auto* application = new std::shared_ptr<Application>();
  return *application;
}

std::shared_ptr<Application> requireShared() {
  auto application = Application::shared();
  if (!application) throw std::logic_error("The application has not been started.");
  return application;
}

void terminateFromMainQueue(std::shared_ptr<Application> application) {
  dispatch::mainQueue()->async([application] { application->terminate(); });
}

// An exception_ptr shows its type only when rethrown. A TaskTimeoutError thrown by the clean-up
// itself also counts as a timeout.
bool isTimeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskTimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void Application::setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = delegate;
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(delegateMutex_);
  // The caller gets a shared owner, so the delegate outlives the call made on it, which runs after
  // the mutex is released; a delegate may therefore call setDelegate.
  return delegate_.lock();
}

TerminateReply Application::shouldTerminate() {
  auto current = delegate();
  return current ? current->applicationShouldTerminate(*this) : TerminateReply::terminateNow;
}

bool Application::shouldHandleReopen(bool hasVisibleWindows) {
  auto current = delegate();
  return current ? current->applicationShouldHandleReopen(*this, hasVisibleWindows) : true;
}

void Application::setShared(std::shared_ptr<Application> application) {
  std::lock_guard lock(sharedMutex);
  sharedApplication() = std::move(application);
}

std::shared_ptr<Application> Application::shared() {
  std::lock_guard lock(sharedMutex);
  return sharedApplication();
}

void Application::terminateAfter(std::function<void()> cleanup) {
  auto application = requireShared();
  if (!cleanup) {
    // Without clean-up, terminate() runs directly on the calling thread, not through the main
    // queue.
    application->terminate();
    return;
  }
  dispatch::globalQueue()->async([application, cleanup = std::move(cleanup)] {
    try {
      cleanup();
    } catch (...) {
      // Quitting goes on: the clean-up had its chance.
    }
    terminateFromMainQueue(application);
  });
}

void Application::terminateAfter(std::function<void()> cleanup, double timeoutSeconds,
                                 std::function<void(TerminateResult)> callback,
                                 const LimitTimer& timer) {
  // Both checks that can throw come before any work starts, so a bad limit or a missing
  // application leaves the clean-up unrun.
  auto limit = raceLimit(timeoutSeconds);
  auto application = requireShared();
  auto resume = [application, callback = std::move(callback)](detail::Outcome<void> outcome) {
    // Any other exception from the clean-up still counts as normal. With a limit of 2.9 and a
    // clean-up of 5 s, the race waits 2 s and reports timeout.
    auto result =
        !outcome && isTimeout(outcome.error()) ? TerminateResult::timeout : TerminateResult::normal;
    dispatch::mainQueue()->async([application, callback, result] {
      if (callback) {
        try {
          callback(result);
        } catch (...) {
          // Termination is asked for whatever the callback did.
        }
      }
      terminateFromMainQueue(application);
    });
  };
  auto operation = [cleanup = std::move(cleanup)] {
    // Calling an empty std::function would throw; skipping it lets the race end at once as normal.
    if (cleanup) cleanup();
  };
  detail::race<void>(limit, std::move(operation), timer, std::move(resume));
}

}  // namespace zyvra::apple_extension
