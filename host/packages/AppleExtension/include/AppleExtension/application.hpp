#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "AppleExtension/task.hpp"

namespace zyvra::apple_extension {

class Application;

// The answer to a request to quit: quit now, not at all, or later (the delegate then calls
// Application::replyToApplicationShouldTerminate).
enum class TerminateReply { terminateCancel, terminateNow, terminateLater };

// What the application asks its delegate; the toolkit's backend asks through the Application.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual TerminateReply applicationShouldTerminate(Application&) {
    return TerminateReply::terminateNow;
  }
  // True when the application is to handle the reopen itself.
  virtual bool applicationShouldHandleReopen(Application&, bool /*hasVisibleWindows*/) {
    return true;
  }
};

// The running application as the host packages see it. The shell implements it over its
// toolkit and installs it with setShared at start-up; tests install a recorder.
class Application {
 public:
  enum class TerminateResult { normal, timeout };

  virtual ~Application() = default;

  // Asks the application to quit; its own decision whether to quit then applies.
  virtual void terminate() = 0;
  // Brings the application to the front.
  virtual void activeApp() = 0;

  // Held weakly; none answers every request to quit with terminateNow.
  void setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate);
  std::shared_ptr<ApplicationDelegate> delegate() const;
  // The delegate's answer to a request to quit; the backend quits on terminateNow only.
  TerminateReply shouldTerminate();
  // The delegate's answer to a reopen (a second start, a click on the launcher).
  bool shouldHandleReopen(bool hasVisibleWindows);
  // After terminateLater: true lets the backend quit, false keeps the application running.
  virtual void replyToApplicationShouldTerminate(bool /*shouldTerminate*/) {}

  static void setShared(std::shared_ptr<Application> application);
  // None before setShared.
  static std::shared_ptr<Application> shared();

  // Without a clean-up, asks the shared application to terminate before returning. With
  // one, runs it on the pool and then asks from the main queue; a clean-up that fails does
  // not keep the application from quitting. Throws std::logic_error without an application.
  static void terminateAfter(std::function<void()> cleanup);

  // Runs `cleanup` on the pool against a limit of `timeoutSeconds` (see raceLimit); then,
  // on the main queue, calls `callback` (if any) with `normal` when the clean-up ended in
  // time (also by failing) or `timeout`, and after it asks the shared application to
  // terminate, exactly once. Returns at once. A clean-up that outlives the limit runs on.
  static void terminateAfter(std::function<void()> cleanup, double timeoutSeconds,
                             std::function<void(TerminateResult)> callback,
                             const LimitTimer& timer = defaultLimitTimer());

 private:
  mutable std::mutex delegateMutex_;
  std::weak_ptr<ApplicationDelegate> delegate_;
};

}  // namespace zyvra::apple_extension
