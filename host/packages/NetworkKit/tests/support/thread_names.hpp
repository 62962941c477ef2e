#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zyvra::network_kit::testing {

// True while a thread of this process has `name` (as the kernel keeps it, 15 bytes at most).
inline bool hasThread(const std::string& name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace zyvra::network_kit::testing
