#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outbound/outbound.hpp"
#include "outbound/quic/quic_client_config.hpp"
#include "outbound/trojanx/trojanx_settings.hpp"
#include "session/address.hpp"

namespace tarvonic::outbound::quic {

class QuicConnection;
class QuicEndpoint;
class QuicTlsContext;

// trojanx over QUIC streams. Starts with no connection and no endpoint; both come on first use.
// Every session gets a stream of a connection shared with other sessions, until the connection
// has served `stream_limit` streams; then a new connection is opened.
class QuicConnector final : public OutboundConnector {
 public:
  // How one listed connection stands, oldest first.
  struct ConnectionState {
    std::uint32_t opened_streams = 0;
    bool retired = false;
    bool closed = false;
  };

  QuicConnector(std::string server_name, Address server,
                std::shared_ptr<const QuicClientConfig> client_config, std::uint32_t stream_limit,
                trojanx::TrojanxSettings settings);
  ~QuicConnector() override;

  const std::string& server_name() const { return server_name_; }
  const Address& server() const { return server_; }
  const std::shared_ptr<const QuicClientConfig>& client_config() const { return client_config_; }
  std::uint32_t stream_limit() const { return stream_limit_; }
  const trojanx::TrojanxSettings& settings() const { return settings_; }

  // A new bidirectional stream to the relay: on a listed connection below the limit, or on a
  // new connection. `dial` only matters when the endpoint's socket is made.
  awaitable<Result<ProxyStreamPtr>> connect(const std::shared_ptr<Context>& context,
                                            const DialOptions& dial);

  awaitable<Result<ProxyStreamPtr>> connect_stream(const std::shared_ptr<Context>& context,
                                                   const Session& session,
                                                   const DialOptions& dial) override;
  awaitable<Result<OutboundDatagramPtr>> connect_datagram(const std::shared_ptr<Context>& context,
                                                          const Session& session,
                                                          const DialOptions& dial) override;

  // The endpoint, once the first connection made it; null before.
  std::shared_ptr<QuicEndpoint> endpoint() const;
  // The listed connections, taken under the list's lock.
  awaitable<std::vector<ConnectionState>> connection_states();

 private:
  struct Entry {
    std::shared_ptr<QuicConnection> connection;
    std::uint32_t opened_streams = 0;
    bool retired = false;
  };
  // Holds the list's lock until it goes.
  struct ListLock {
    QuicConnector* owner = nullptr;
    ListLock() = default;
    explicit ListLock(QuicConnector* o) : owner(o) {}
    ListLock(ListLock&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
    ListLock& operator=(ListLock&&) = delete;
    ~ListLock();
  };

  awaitable<Result<ListLock>> lock_list();
  awaitable<Result<ProxyStreamPtr>> connect_on_own_thread(std::shared_ptr<Context> context,
                                                          DialOptions dial);
  awaitable<Result<ProxyStreamPtr>> stream_from_list();
  awaitable<Result<boost::asio::ip::udp::endpoint>> server_address(
      const std::shared_ptr<Context>& context) const;
  Result<void> ensure_endpoint(const boost::asio::any_io_executor& ex, const DialOptions& dial);

  std::string server_name_;
  Address server_;
  std::shared_ptr<const QuicClientConfig> client_config_;
  std::uint32_t stream_limit_;
  trojanx::TrojanxSettings settings_;

  // Set once, by the first connect that needs a new connection.
  mutable std::mutex endpoint_mutex_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicTlsContext> tls_;

  // Capacity one: a buffered value is the holder, a pending send a waiter.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> list_lock_;
  std::vector<Entry> connections_;
};

}  // namespace tarvonic::outbound::quic
