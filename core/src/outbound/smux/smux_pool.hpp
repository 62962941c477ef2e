#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "outbound/smux/mux/mux.hpp"
#include "session/session.hpp"

namespace tarvonic::outbound::smux {

using Clock = mux::Clock;
using TimePoint = std::chrono::steady_clock::time_point;

// Tuning of one smux outbound; tests shorten the periods and drive the clock.
struct SmuxTimings {
  // Times of the pool entries, read by the reuse scan and the inactivity checker.
  Clock clock = std::chrono::steady_clock::now;
  std::chrono::milliseconds checker_period{10'000};
  std::chrono::seconds inactivity_limit{60};
  // Keep-alive every 10 seconds, idle streams closed after 30.
  mux::MuxConfig mux;
};

// One pooled session.
struct SmuxSession {
  SessionId id{};
  TimePoint last_used;
  TimePoint created;
  std::shared_ptr<mux::Mux> mux;
  mux::AbortHandle worker;
  bool dead = false;
};

struct SessionIdHash {
  std::size_t operator()(const SessionId& id) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  }
};

// The sessions of one outbound, shared by its connector and its inactivity checker. The lock is
// never held across a wait: opening a stream only queues a frame.
struct SmuxPool {
  std::mutex mutex;
  std::unordered_map<SessionId, SmuxSession, SessionIdHash> sessions;
};

// Whole-duration difference that saturates at zero when the clock went backwards.
inline std::chrono::steady_clock::duration elapsed(TimePoint from, TimePoint to) {
  return to > from ? to - from : std::chrono::steady_clock::duration::zero();
}

}  // namespace tarvonic::outbound::smux
