#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvonic::outbound::quic {

// Transport settings of a QUIC outbound: no idle timeout of our own, a keep-alive every 30
// seconds, and otherwise the values peers expect of a stock QUIC client.
struct QuicTransportConfig {
  std::optional<std::chrono::milliseconds> max_idle_timeout;  // none: disabled
  std::chrono::seconds keep_alive_interval{30};
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;  // largest varint: unlimited
  std::uint64_t send_window = 10'000'000;
  std::chrono::milliseconds initial_rtt{333};
  std::uint32_t packet_threshold = 3;
  double time_threshold = 9.0 / 8.0;
  std::uint32_t tail_loss_probes = 2;
  std::uint32_t persistent_congestion_threshold = 3;
  std::size_t crypto_buffer_size = 16'384;
  std::size_t datagram_receive_buffer_size = 1'250'000;
  std::size_t datagram_send_buffer_size = 1'048'576;
  bool allow_spin = true;
  std::size_t max_datagram_size = 1'232;
  std::uint64_t initial_window = 12'320;
  std::uint64_t minimum_window = 2'464;
};

// Client configuration of one QUIC outbound: TLS 1.3 with the built-in roots and the core's
// suites and groups, early data on, ALPN "h3" only.
struct QuicClientConfig {
  bool skip_cert_verify = false;
  // PEM trust anchors in place of the built-in ones; only tests set it.
  std::optional<std::string> roots_pem;
  bool early_data = true;
  std::vector<std::string> alpn{"h3"};
  QuicTransportConfig transport;
};

std::shared_ptr<const QuicClientConfig> make_quic_client_config(bool skip_cert_verify);

}  // namespace tarvonic::outbound::quic
