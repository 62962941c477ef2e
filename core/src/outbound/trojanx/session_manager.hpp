#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/config.hpp"
#include "outbound/session_data_source.hpp"
#include "outbound/trojanx/control_connection.hpp"
#include "session/session.hpp"

namespace tarvonic::outbound::trojanx {

// The periods of the manager; tests shorten them and drive the clock.
struct SessionTimings {
  std::chrono::milliseconds tick{5000};
  // Bound of one keepalive exchange and of one connection attempt.
  std::chrono::milliseconds limit{5000};
  std::chrono::seconds lifetime{3600};
  SteadyClock clock = std::chrono::steady_clock::now;
};

// Keeps one control connection per trojanx proxy with `enable_session` and publishes the
// current session data of each by outbound name. The dispatcher's datagram road reads it for
// each new association; the reload task replaces the registry.
class SessionManager : public SessionDataSource,
                       public std::enable_shared_from_this<SessionManager> {
 public:
  // Nothing to keep: no registry, no network work.
  SessionManager() = default;
  SessionManager(ControlTlsConfig tls_config, std::shared_ptr<Context> context,
                 std::shared_ptr<const DialOptions> dial, app::SessionServerMap servers,
                 SessionTimings timings = {});

  static std::shared_ptr<SessionManager> create(ControlTlsConfig tls_config,
                                                std::shared_ptr<Context> context,
                                                std::shared_ptr<const DialOptions> dial,
                                                app::SessionServerMap servers,
                                                SessionTimings timings = {});

  // The task: one pass at once, then one per tick, missed ticks caught up back to back. Never
  // ends by itself.
  boost::asio::awaitable<void> run();

  // The registry of a reloaded configuration; the next pass acts on it.
  void replace_servers(app::SessionServerMap servers);
  // A copy of the registry in force.
  app::SessionServerMap servers() const {
    std::shared_lock lock(servers_mutex_);
    return servers_;
  }

  // The data published for `outbound`, or null. Holds the read lock for one lookup and copy and
  // never waits on the network.
  std::shared_ptr<const SessionData> lookup(std::string_view outbound) const override {
    std::shared_lock lock(current_mutex_);
    auto it = current_.find(std::string(outbound));
    return it == current_.end() ? nullptr : it->second;
  }

 private:
  using Connections = std::map<std::string, SessionConnection>;

  boost::asio::awaitable<void> pass(Connections& connections);
  boost::asio::awaitable<void> keep_alive(Connections& connections, const std::string& name);
  boost::asio::awaitable<void> attempt(Connections& connections, const std::string& name,
                                       const app::SessionServer& server);
  void publish(const std::string& name, SessionData data);

  ControlTlsConfig tls_config_;
  std::shared_ptr<Context> context_;
  std::shared_ptr<const DialOptions> dial_;
  SessionTimings timings_;

  mutable std::shared_mutex servers_mutex_;
  app::SessionServerMap servers_;
  mutable std::shared_mutex current_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const SessionData>> current_;
};

}  // namespace tarvonic::outbound::trojanx
