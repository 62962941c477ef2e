/*
 * Stores each event as one line of JSON in a local file of bounded size. setEvent serialises the
 * event, rotates the file if the line would not fit, and appends it with a single write; an event
 * that cannot be stored is reported on std::clog. The path is worked out again on each call and no
 * descriptor stays open.
 */
#include "tools/analytics/firebase_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

namespace appcore::tools::analytics {

std::filesystem::path FirebaseUtils::eventsFile() {
  std::filesystem::path state;
  // A relative XDG_STATE_HOME is ignored, as if unset.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    state = std::filesystem::temp_directory_path();
  }
  return state / "zyvra" / "events.jsonl";
}

void FirebaseUtils::setEvent(const std::string& name, const EventParameters& parameters) {
  nlohmann::ordered_json event = {{"name", name}, {"parameters", nlohmann::ordered_json::object()}};
  // A repeated key keeps its first position and takes the last value.
  for (const auto& [key, value] : parameters) event["parameters"][key] = value;
  // `replace` substitutes invalid UTF-8, which would otherwise make dump() throw.
  const std::string line =
      event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  // Rotation could not make room for such a line, so it is refused before the files are touched.
  if (line.size() > kMaxFileBytes) {
    std::clog << "events: " << name << " lost: larger than the events file may grow\n";
    return;
  }
  const auto file = eventsFile();
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  const auto size = std::filesystem::file_size(file, error);
  // A missing file sets `error`, so the first event skips rotation.
  if (!error && size + line.size() > kMaxFileBytes) {
    std::filesystem::rename(file, file.string() + ".1", error);  // replaces the older backup
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::clog << "events: " << name << " lost: cannot open " << file << "\n";
    return;
  }
  const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    std::clog << "events: " << name << " lost: short write to " << file << "\n";
  }
}

}  // namespace appcore::tools::analytics
