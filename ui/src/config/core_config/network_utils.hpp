#pragma once

// Free local ports for the core's listeners, probed by binding on 127.0.0.1.

#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

namespace appcore::config {

class PortSearchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NetworkUtils {
  static constexpr std::int64_t kFirstCandidate = 10000;
  static constexpr std::int64_t kLastCandidate = 39998;
  // Bounds the search; a machine with that many taken candidates has other trouble.
  static constexpr int kMaxDraws = 30000;

  // True when a TCP listener can be bound on 127.0.0.1 and the port at this moment; port 0
  // binds, so it counts as free.
  static bool checkPortEnable(std::int64_t port);
  // `count` distinct free ports drawn from 10000 to 39998, none of them in `exclude`; a
  // PortSearchError when the draws run out.
  static std::vector<std::int64_t> getAvailablePorts(int count,
                                                     const std::set<std::int64_t>& exclude = {});
};

}  // namespace appcore::config
