#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace zyvra::runner {

// SIGINT and SIGTERM turned into requests on the GUI thread, so that they enter the quit
// sequence instead of ending the process on the spot. The handler only writes the signal's
// number to a socket pair the loop reads: unlike a signal descriptor this needs no signal mask,
// which every program the application starts would inherit.
class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  // One at a time per process. Throws std::system_error when no socket pair can be made.
  explicit TerminationSignals(std::function<void(int signal)> request, QObject* parent = nullptr);
  // Puts the handlers back that were there before.
  ~TerminationSignals() override;

 private:
  void readSignals();

  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(int)> request_;
};

}  // namespace zyvra::runner
