#include "console_log_redirect.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "LoggerKit/logging.hpp"

namespace zyvra::daemon {
namespace {

using apple_extension::ConsolePipe;
using apple_extension::FileHandle;
using logger_kit::LoggerKit;
using tarvonic::common::UniqueFd;

// The logging package's complaints must not reach the captured streams: they would come back
// as log lines (a loop), or stall the capture once its pipe is full. They go to a copy of the
// standard error the daemon had before the capture, or nowhere when it had none.
void sendComplaintsToOriginalStderr() {
  auto original = std::make_shared<UniqueFd>(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!*original) {
    logger_kit::logging::setDiagnosticsSink([](std::string_view) {});
    return;
  }
  logger_kit::logging::setDiagnosticsSink(logger_kit::logging::descriptorSink(original));
}

}  // namespace

std::shared_ptr<ConsoleLogRedirect> ConsoleLogRedirect::make(std::filesystem::path logURL) {
  return std::shared_ptr<ConsoleLogRedirect>(new ConsoleLogRedirect(std::move(logURL), UniqueFd()));
}

std::shared_ptr<ConsoleLogRedirect> ConsoleLogRedirect::makeInFolder(UniqueFd folder) {
  // The descriptor's own name in /proc, followed as a folder on the way; the "." after it is
  // the folder the logger opens without following a link, which it is not.
  const std::filesystem::path url = "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                    std::to_string(folder.get()) + "/./" +
                                    std::string(kLogFileName);
  return std::shared_ptr<ConsoleLogRedirect>(new ConsoleLogRedirect(url, std::move(folder)));
}

std::filesystem::path ConsoleLogRedirect::logURLForFolder(std::string_view configDir) {
  return std::filesystem::path(std::string(configDir)) / kLogFileName;
}

void ConsoleLogRedirect::start() {
  std::call_once(started_, [this] {
    shouldRedirectConsoleLog_ = true;
    redirectConsoleLog();
  });
}

void ConsoleLogRedirect::redirectConsoleLog() {
  sendComplaintsToOriginalStderr();
  auto& logger = LoggerKit::shared();
  logger.setDelegate(shared_from_this());
  try {
    consolePipe_.emplace(ConsolePipe::StdType::output | ConsolePipe::StdType::error);
  } catch (const std::system_error& e) {
    logger.error(std::string("console capture not started: ") + e.what());
    return;
  }
  std::weak_ptr<ConsoleLogRedirect> weak = weak_from_this();
  consolePipe_->listen([weak](FileHandle& readEnd) {
    const auto self = weak.lock();
    if (!self || !self->shouldRedirectConsoleLog_) return;  // left for the pipe to drop
    // Counted before the read, so that flush never sees an empty pipe and no chunk in hand
    // while a chunk is on its way to the file.
    ++self->chunksInFlight_;
    const std::string chunk = readEnd.availableString();
    if (!chunk.empty()) {
      LoggerKit::shared().log(std::nullopt, chunk, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
    }
    --self->chunksInFlight_;
  });
  logger.debug("ready to redirect log");
}

void ConsoleLogRedirect::flush(std::chrono::milliseconds limit) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (!shouldRedirectConsoleLog_ || !consolePipe_) return;
  auto unread = [](const ConsolePipe::Pipe* pipe) {
    int bytes = 0;
    return pipe != nullptr &&
           ::ioctl(pipe->fileHandleForReading.fileDescriptor(), FIONREAD, &bytes) == 0 && bytes > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!unread(consolePipe_->outPipe()) && !unread(consolePipe_->errPipe()) &&
        chunksInFlight_ == 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zyvra::daemon
