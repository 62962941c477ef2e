/*
 * Puts pipes in place of the process's standard streams and passes what is written to stdout or
 * stderr to a listener. The constructor only creates the requested pipes; listen() stores the
 * handler, points the streams at the pipes and starts a detached thread that polls the read ends.
 * That thread shares ownership of the pipes and the handler, so they outlive the ConsolePipe once
 * it runs.
 */
#include "AppleExtension/console_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zyvra::apple_extension {

struct ConsolePipe::Shared {
  std::optional<Pipe> in, out, err;
  std::mutex mutex;
  std::shared_ptr<const Handler> handler;
  std::once_flag readerStarted;

  std::shared_ptr<const Handler> currentHandler() {
    // Returning a copy lets the reader run the handler without holding the mutex, so a handler may
    // itself call stopListen().
    std::lock_guard lock(mutex);
    return handler;
  }

  // Runs for the life of the process: each chunk goes to the listener, and what it does not
  // take is read and dropped.
  static void readLoop(std::shared_ptr<Shared> self) {
    std::vector<Pipe*> pipes;
    if (self->out) pipes.push_back(&*self->out);
    if (self->err) pipes.push_back(&*self->err);
    std::vector<pollfd> fds;
    for (Pipe* pipe : pipes)
      fds.push_back({pipe->fileHandleForReading.fileDescriptor(), POLLIN, 0});
    std::vector<std::uint8_t> scratch(65536);
    for (;;) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLERR | POLLNVAL)) return;
        if (!(fds[i].revents & POLLIN)) continue;
        FileHandle& readEnd = pipes[i]->fileHandleForReading;
        // The byte counter shows whether the handler consumed anything. If it did not move, the
        // data is still in the pipe and poll() would report it again at once.
        const auto before = readEnd.bytesRead();
        if (auto handler = self->currentHandler()) {
          try {
            (*handler)(readEnd);
          } catch (...) {
            // A failing listener must not end the capture; its chunk is dropped below.
          }
        }
        if (readEnd.bytesRead() == before) {
          // The read end is non-blocking: this takes what is there and returns.
          while (::read(fds[i].fd, scratch.data(), scratch.size()) > 0) {
          }
        }
      }
    }
  }
};

namespace {

ConsolePipe::Pipe makePipe(bool nonBlockingRead) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe");
  }
  ConsolePipe::Pipe pipe{FileHandle(ends[0]), FileHandle(ends[1])};
  // The flag belongs to one end of the pipe only, so writers still block when the pipe is full.
  if (nonBlockingRead) ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  return pipe;
}

void redirect(FILE* stream, int from, int onto) {
  std::fflush(stream);
  std::setvbuf(stream, nullptr, _IONBF, 0);
  ::dup2(from, onto);
}

}  // namespace

ConsolePipe::ConsolePipe(StdType types) : shared_(std::make_shared<Shared>()) {
  if (types.contains(StdType::input)) shared_->in = makePipe(false);
  if (types.contains(StdType::output)) shared_->out = makePipe(true);
  if (types.contains(StdType::error)) shared_->err = makePipe(true);
}

void ConsolePipe::listen(Handler handler) {
  auto stored = std::make_shared<const Handler>(std::move(handler));
  {
    // The handler is stored before the streams are redirected, so the first captured bytes already
    // find a listener.
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(stored);
  }
  if (shared_->in) redirect(stdin, shared_->in->fileHandleForReading.fileDescriptor(), 0);
  if (shared_->out) redirect(stdout, shared_->out->fileHandleForWriting.fileDescriptor(), 1);
  if (shared_->err) redirect(stderr, shared_->err->fileHandleForWriting.fileDescriptor(), 2);
  if (shared_->out || shared_->err) {
    // Repeated calls share one reader, which fetches the current handler anew for each chunk.
    std::call_once(shared_->readerStarted,
                   [this] { std::thread(&Shared::readLoop, shared_).detach(); });
  }
}

void ConsolePipe::stopListen() {
  // The streams stay redirected and the reader keeps running. Without a handler it drains and
  // drops what arrives, so that writers do not stall on a full pipe.
  std::lock_guard lock(shared_->mutex);
  shared_->handler.reset();
}

const ConsolePipe::Pipe* ConsolePipe::inPipe() const {
  return shared_->in ? &*shared_->in : nullptr;
}
const ConsolePipe::Pipe* ConsolePipe::outPipe() const {
  return shared_->out ? &*shared_->out : nullptr;
}
const ConsolePipe::Pipe* ConsolePipe::errPipe() const {
  return shared_->err ? &*shared_->err : nullptr;
}

}  // namespace zyvra::apple_extension
