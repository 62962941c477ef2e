/*
 * Carries SIGINT and SIGTERM from the signal handler to a callback on the event loop. The handler
 * writes one byte to a socket pair, a notifier on the other end wakes the loop, and readSignals
 * drains the bytes and passes them on. The write end is a process-wide atomic because a plain
 * handler gets no object pointer.
 */
#include "Shell/termination_signals.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zyvra::runner {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
std::atomic<int> writeEnd{-1};
struct sigaction previous[2];

void onSignal(int signal) {
  // write may change errno, and the interrupted code may be about to read its own.
  const int saved = errno;
  const int fd = writeEnd.load();
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
  }
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> request, QObject* parent)
    : QObject(parent), request_(std::move(request)) {
  if (writeEnd.load() >= 0) throw std::logic_error("TerminationSignals is made once per process");
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  // Published before the handlers go in, so the first signal already finds a descriptor.
  writeEnd.store(fds_[1]);
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readSignals(); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

TerminationSignals::~TerminationSignals() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  writeEnd.store(-1);
  notifier_.reset();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void TerminationSignals::readSignals() {
  unsigned char number = 0;
  while (::read(fds_[0], &number, 1) == 1) {
    if (request_) request_(number);
  }
}

}  // namespace zyvra::runner
