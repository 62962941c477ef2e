#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "outbound/quic/quic_client_config.hpp"
#include "outbound/quic/quic_endpoint.hpp"
#include "outbound/quic/quic_tls.hpp"

namespace tarvonic::outbound::quic {

struct StreamState;
class StrandEvent;

// One client QUIC connection over ngtcp2, driven from the endpoint's strand with one timer set
// to the transport's next expiry. Shared by the outbound's connection list and by the streams
// open on it; when the last holder lets go it is closed (with no error) and freed on the strand.
//
// Stream data is never handed to the transport before the handshake has completed, so nothing
// a stream carries (a request header with its credential comes first) travels in replayable
// 0-RTT packets; 0-RTT only spares the wait before the stream is given to its user.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // How long `open_stream` waits for the peer to grant another stream.
  static constexpr std::chrono::seconds kStreamCreditWait{10};

  struct Connected {
    std::shared_ptr<QuicConnection> connection;
    bool zero_rtt = false;  // taken at once, before the handshake completed
  };

  // Opens a connection to `remote` and waits until it can take streams: at once when a kept
  // ticket lets 0-RTT keys be installed, otherwise once the handshake has completed.
  static boost::asio::awaitable<Result<Connected>> connect(
      std::shared_ptr<QuicEndpoint> endpoint, boost::asio::ip::udp::endpoint remote,
      std::string server_name, std::shared_ptr<QuicTlsContext> tls,
      std::shared_ptr<const QuicTransportConfig> transport);

  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // A new bidirectional stream, as a byte stream; fails when the connection is closed or the
  // peer grants no stream within `credit_wait`.
  boost::asio::awaitable<Result<ProxyStreamPtr>> open_stream(
      std::chrono::milliseconds credit_wait = kStreamCreditWait);

  bool is_closed() const { return closed_flag_.load(); }
  // The current smoothed round-trip estimate.
  std::chrono::milliseconds rtt() const { return std::chrono::milliseconds(rtt_ms_.load()); }
  const std::shared_ptr<QuicEndpoint>& endpoint() const { return endpoint_; }

  // Called by the endpoint and the streams, on the strand only.
  void on_datagram(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& from);
  void flush();
  void on_writable();
  boost::asio::awaitable<Result<std::size_t>> stream_read(std::shared_ptr<StreamState> s,
                                                          std::span<std::uint8_t> buf);
  boost::asio::awaitable<Result<std::size_t>> stream_write(std::shared_ptr<StreamState> s,
                                                           std::span<const std::uint8_t> buf);
  boost::asio::awaitable<void> stream_shutdown(std::shared_ptr<StreamState> s);
  void stream_release(const std::shared_ptr<StreamState>& s);

 private:
  struct Deleter {
    Strand strand;
    void operator()(QuicConnection* conn) const;
  };
  friend struct Deleter;

  QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, boost::asio::ip::udp::endpoint remote,
                 std::string server_name, std::shared_ptr<QuicTlsContext> tls,
                 std::shared_ptr<const QuicTransportConfig> transport);

  static boost::asio::awaitable<Result<Connected>> connect_on_strand(
      std::shared_ptr<QuicEndpoint> endpoint, boost::asio::ip::udp::endpoint remote,
      std::string server_name, std::shared_ptr<QuicTlsContext> tls,
      std::shared_ptr<const QuicTransportConfig> transport);
  Result<void> start();
  boost::asio::awaitable<Result<Connected>> wait_ready();
  boost::asio::awaitable<Result<ProxyStreamPtr>> open_stream_on_strand(
      std::chrono::milliseconds credit_wait);

  static ngtcp2_tstamp now();
  ngtcp2_path path();
  bool send_packet(std::span<const std::uint8_t> packet);
  void arm_timer();
  void on_timer();
  void handle_error(int rv);
  // Ends the connection with `error` for its users; sends a CONNECTION_CLOSE with `ccerr`
  // when given.
  void close_with(Error error, const ngtcp2_connection_close_error* ccerr);
  void after_read();
  void reopen_rejected_streams();
  std::shared_ptr<StreamState> find_stream(std::int64_t id) const;
  StreamState* next_sender();
  void queue(StreamState& s);
  void settle_acked(StreamState& s, std::uint64_t acked_to);

  // ngtcp2 and GnuTLS callbacks.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_handshake_completed(ngtcp2_conn* conn, void* user);
  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t datalen, void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn* conn, std::int64_t id, std::uint64_t offset,
                                  std::uint64_t datalen, void* user, void* stream_user);
  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                             std::uint64_t app_error, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t app_error, void* user, void* stream_user);
  static int on_extend_max_streams(ngtcp2_conn* conn, std::uint64_t max_streams, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn* conn, std::int64_t id, std::uint64_t max_data,
                                       void* user, void* stream_user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx);
  static int on_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void* user);
  static int on_remove_connection_id(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user);
  static int on_tx_key(ngtcp2_conn* conn, ngtcp2_crypto_level level, void* user);
  static int on_early_data_rejected(ngtcp2_conn* conn, void* user);
  static int on_session_ticket(gnutls_session_t session, unsigned htype, unsigned when,
                               unsigned incoming, const gnutls_datum_t* msg);

  std::shared_ptr<QuicEndpoint> endpoint_;
  Strand strand_;
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::ip::udp::endpoint local_;
  std::string server_name_;
  std::shared_ptr<QuicTlsContext> tls_;
  std::shared_ptr<const QuicTransportConfig> transport_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  boost::asio::steady_timer timer_;
  std::vector<ngtcp2_cid> cids_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> send_queue_;                 // streams with data or a FIN to send
  std::vector<std::shared_ptr<StreamState>> rejected_;  // opened in 0-RTT, to open again
  std::uint64_t buffered_ = 0;                          // stream bytes not yet acknowledged
  std::unique_ptr<StrandEvent> state_event_;            // handshake, close, stream credit
  std::unique_ptr<StrandEvent> send_space_event_;

  std::vector<std::uint8_t> pending_;  // a packet the socket would not take yet
  bool handshake_completed_ = false;
  bool early_key_ = false;
  bool early_rejected_ = false;
  std::optional<Error> closed_;
  std::atomic<bool> closed_flag_{false};
  std::atomic<std::int64_t> rtt_ms_{0};
};

}  // namespace tarvonic::outbound::quic
