#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace zyvra::runner {

// SIGINT and SIGTERM read from a signal descriptor on the GUI thread, so that they enter the
// quit sequence instead of ending the process on the spot.
class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  // Blocks the two signals in the calling thread; call it first in main, before any thread
  // starts, so every later thread inherits the mask.
  static void blockInProcess();

  // Each signal calls `request` on the GUI thread. Throws std::system_error when no descriptor
  // can be made.
  explicit TerminationSignals(std::function<void(int signal)> request, QObject* parent = nullptr);
  ~TerminationSignals() override;

 private:
  void readSignals();

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(int)> request_;
};

}  // namespace zyvra::runner
