#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "outbound/outbound.hpp"
#include "outbound/smux/smux_pool.hpp"
#include "outbound/smux/smux_worker.hpp"
#include "outbound/tls/tls_connector.hpp"
#include "outbound/trojanx/trojanx_settings.hpp"

namespace tarvonic::outbound::smux {

// trojanx over smux sessions on TLS: every stream of the outbound is an smux stream on one of a
// few pooled TLS connections. Starts with no session; the first connect starts the checker.
class SmuxConnector final : public OutboundConnector {
 public:
  SmuxConnector(tls::TlsConnector tls, std::chrono::seconds session_lifetime,
                std::uint32_t concurrency, trojanx::TrojanxSettings settings,
                SmuxTimings timings = {});
  ~SmuxConnector() override;
  SmuxConnector(const SmuxConnector&) = delete;
  SmuxConnector& operator=(const SmuxConnector&) = delete;

  const tls::TlsConnector& tls() const { return tls_; }
  std::chrono::seconds session_lifetime() const { return session_lifetime_; }
  std::uint32_t concurrency() const { return concurrency_; }
  const trojanx::TrojanxSettings& settings() const { return settings_; }
  const std::shared_ptr<SmuxPool>& pool() const { return pool_; }

  // A new smux stream: on the first pooled session that qualifies, else on a new session.
  awaitable<Result<ProxyStreamPtr>> connect(std::shared_ptr<Context> context,
                                            const DialOptions& dial);

  awaitable<Result<ProxyStreamPtr>> connect_stream(const std::shared_ptr<Context>& context,
                                                   const Session& session,
                                                   const DialOptions& dial) override;
  awaitable<Result<OutboundDatagramPtr>> connect_datagram(const std::shared_ptr<Context>& context,
                                                          const Session& session,
                                                          const DialOptions& dial) override;

 private:
  // A stream on a pooled session, or null when none qualifies.
  ProxyStreamPtr reuse();
  awaitable<Result<ProxyStreamPtr>> open_session(std::shared_ptr<Context> context,
                                                 const DialOptions& dial);
  void start_checker(const boost::asio::any_io_executor& executor);

  tls::TlsConnector tls_;
  std::string client_version_;
  std::chrono::seconds session_lifetime_;
  std::shared_ptr<SmuxPool> pool_;
  std::shared_ptr<CheckerAbort> checker_abort_;
  std::mutex pending_mutex_;
  std::shared_ptr<InactivityChecker> pending_checker_;
  std::uint32_t concurrency_;
  trojanx::TrojanxSettings settings_;
  SmuxTimings timings_;
};

}  // namespace tarvonic::outbound::smux
