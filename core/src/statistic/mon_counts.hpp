#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "session/address.hpp"
#include "session/session.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic::statistic {

// What a counting wrapper keeps of its session, and its counts. A wrapper direction is driven
// by one task, so the session's own counts are plain; the instance's totals are atomic.
struct MonCounts {
  MonCounts(const std::optional<SessionId>& session_id, const SocketAddr& source,
            const Address& destination, std::shared_ptr<TrafficTotals> totals)
      : created(std::chrono::steady_clock::now()),
        source(source),
        destination(destination),
        totals(std::move(totals)),
        session_id(session_id) {}

  void sent(std::uint64_t n) {
    send_data += n;
    totals->add_upload(n);
  }
  void received(std::uint64_t n) {
    recv_data += n;
    totals->add_download(n);
  }

  std::chrono::steady_clock::time_point created;
  SocketAddr source;
  Address destination;
  std::shared_ptr<TrafficTotals> totals;
  std::uint64_t recv_data = 0;
  std::uint64_t send_data = 0;
  std::optional<SessionId> session_id;
};

}  // namespace tarvonic::statistic
