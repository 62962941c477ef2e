#pragma once

#include <AppleExtension/application.hpp>
#include <functional>
#include <memory>

namespace zyvra::runner {

// The running QApplication as the host packages see it: a request to quit asks the delegate,
// and only its terminate-now ends the event loop.
class QtApplication final : public apple_extension::Application {
 public:
  // `activate` brings the main window to the front.
  explicit QtApplication(std::function<void()> activate = {}) : activate_(std::move(activate)) {}

  // From any thread; the decision is taken on the GUI thread.
  void terminate() override;
  void activeApp() override;
  // Runs once the loop is about to end (the inhibitors let go there).
  void setAboutToQuit(std::function<void()> aboutToQuit) { aboutToQuit_ = std::move(aboutToQuit); }

 private:
  void terminateOnLoop();

  std::function<void()> activate_;
  std::function<void()> aboutToQuit_;
};

// Binds the process's main queue to the running QCoreApplication's event loop (GUI thread).
void bindMainQueueToQt();

}  // namespace zyvra::runner
