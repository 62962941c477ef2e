/*
 * Passes each line to the installed sink or, without one, to the journal and standard error. The
 * mutex guards the one sink shared by the process.
 */
#include "Utils/system_log.hpp"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace zyvra::SystemLog {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& currentSink() {
  static Sink sink;
  return sink;
}

// The vector points into the three strings, so they must outlive the send call.
void journalAndStandardError(std::string_view line) {
  // Fields by vector: the text is never a format string.
  const std::string message = "MESSAGE=" + std::string(line);
  const std::string priority = "PRIORITY=" + std::to_string(LOG_INFO);
  const std::string identifier = "SYSLOG_IDENTIFIER=Zyvra";
  iovec fields[] = {
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>(priority.data()), priority.size()},
      {const_cast<char*>(identifier.data()), identifier.size()},
  };
  sd_journal_sendv(fields, 3);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

void write(std::string_view line) {
  Sink sink;
  {
    // The sink is copied under the lock and called outside it, so a sink may itself call write or
    // setSink without a deadlock.
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    sink(line);
  } else {
    journalAndStandardError(line);
  }
}

Sink setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  // After the swap the parameter holds the previous sink.
  std::swap(currentSink(), sink);
  return sink;
}

}  // namespace zyvra::SystemLog
