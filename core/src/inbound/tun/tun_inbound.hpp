#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

// Before app/dns: the configuration headers name tarvonic::dns from inside tarvonic::app.
#include "app/config.hpp"
#include "app/dns/dns_handle.hpp"
#include "association/udp_association.hpp"
#include "association/udp_association_manager.hpp"
#include "common/error.hpp"
#include "component/dialer/dial_options.hpp"
#include "dispatcher/dispatcher.hpp"
#include "inbound/tun/flow_key.hpp"
#include "inbound/tun/ip_packet.hpp"
#include "inbound/tun/ipv4_reassembly.hpp"
#include "inbound/tun/tcp/tun_tcp_stack.hpp"
#include "inbound/tun/tcp_segments.hpp"
#include "inbound/tun/tun_device.hpp"
#include "inbound/tun/udp/tun_udp_writer.hpp"

namespace tarvonic::inbound::tun {

inline constexpr const char* kTunTarget = "tarvonic::proxy::tun";
inline constexpr std::chrono::seconds kHousekeepingPeriod{60};
inline constexpr std::chrono::seconds kUdpIdleLimit{60};
inline constexpr std::size_t kReadBufferSize = 65536 + kFramePrefixLen;
inline constexpr std::uint16_t kDnsPort = 53;
// The biggest receive buffer a flow may ask for.
inline constexpr std::size_t kMaxRecvBuffer = std::size_t{1} << 30;
// A flow whose peer owes an acknowledgement and sends nothing for this long is reset.
inline constexpr std::chrono::milliseconds kFlowTimeout{30000};
// DNS queries of the tun answered at once; more wait for none and are dropped.
inline constexpr std::size_t kMaxDnsInFlight = 1024;

inline constexpr std::string_view kChannelClosed = "channel closed unexpectedly";
inline constexpr std::string_view kKeepAliveClosed = "UDP keep-alive channel closed unexpectly";

// Which device the inbound takes: a descriptor handed in, or a new device of that name ("utun0"
// lets the system pick the next free unit).
struct TunDeviceConfig {
  std::optional<int> fd;
  std::string name = "utun0";
};

// The 4-byte big-endian family of the packet-information prefix, from the packet's version: 2 for
// IPv4, 30 for IPv6.
Result<std::array<std::uint8_t, kFramePrefixLen>> packet_information(
    std::span<const std::uint8_t> packet);

// One packet with its family prefix into the device; waits while the device is not writable.
boost::asio::awaitable<Result<void>> write_with_packet_information(
    TunDevice& device, boost::asio::posix::stream_descriptor& descriptor,
    std::span<const std::uint8_t> packet);

// The owner of the tun device for the life of a core instance: one task reads every frame,
// answers DNS on port 53, hands other UDP to associations and TCP to the user-space stack, and
// writes back what the stack and the associations produce.
class TunInbound {
 public:
  // Opens (or takes) the device, makes it non-blocking, reads its MTU and starts the stack on its
  // own thread. `udp_idle` is 60 seconds when absent, `flow_timeout` 30 seconds.
  static boost::asio::awaitable<Result<std::unique_ptr<TunInbound>>> create(
      TunDeviceConfig device, std::optional<std::chrono::steady_clock::duration> udp_idle,
      component::dialer::ListenOptions inbound, std::shared_ptr<dispatcher::Dispatcher> dispatcher,
      std::shared_ptr<app::dns::DnsHandle> dns,
      std::optional<std::chrono::milliseconds> flow_timeout = std::nullopt);

  // Moves packets between the device and the core until a device read fails or a queue it reads
  // closes; the inbound is released when the task ends or is cancelled.
  static boost::asio::awaitable<Result<void>> run(std::unique_ptr<TunInbound> self);

  ~TunInbound();
  TunInbound(const TunInbound&) = delete;
  TunInbound& operator=(const TunInbound&) = delete;

  // The interface name the system gave the device; empty when it gives none.
  const std::string& name() const { return device_.name(); }

  // What becomes of one IP frame (without its prefix). Fails only on a malformed IP header, with
  // "wire::Error", or when the stack thread has ended.
  boost::asio::awaitable<Result<void>> handle_ip_frame(std::span<std::uint8_t> frame);

  std::size_t udp_associations() const { return udp_->size(); }

 private:
  TunInbound(TunDevice device, boost::asio::any_io_executor executor);

  // The sources of the task. Each waits on one thing only, and all run on one strand, so they
  // take turns like one task and never run at the same time.
  boost::asio::awaitable<Result<void>> body();
  boost::asio::awaitable<Result<void>> read_device();
  boost::asio::awaitable<Result<void>> write_stack_packets();
  boost::asio::awaitable<Result<void>> write_udp_replies();
  boost::asio::awaitable<Result<void>> refresh_associations();
  boost::asio::awaitable<Result<void>> housekeeping();
  boost::asio::awaitable<void> write_packet(std::span<const std::uint8_t> packet);
  // A run of the stack's segments as one packet that the kernel cuts up again.
  boost::asio::awaitable<void> write_joined(std::span<const std::vector<std::uint8_t>> packets,
                                            const SegmentRun& run);
  void prune_flows();

  Result<void> handle_tcp(const IpPacket& ip, std::span<std::uint8_t> frame);
  Result<void> start_flow(const SocketAddr& client, const SocketAddr& target,
                          std::span<const std::uint8_t> frame);
  boost::asio::awaitable<void> handle_udp(const IpPacket& ip);
  void answer_dns(const IpPacket& ip, const SocketAddr& client, const SocketAddr& target,
                  std::span<const std::uint8_t> data);

  TunDevice device_;
  boost::asio::any_io_executor executor_;  // the runtime's, for flows and associations
  boost::asio::posix::stream_descriptor descriptor_;
  component::dialer::ListenOptions inbound_;
  std::chrono::milliseconds flow_timeout_ = kFlowTimeout;
  std::shared_ptr<dispatcher::Dispatcher> dispatcher_;
  std::shared_ptr<app::dns::DnsHandle> dns_;
  std::shared_ptr<TunTx> tun_tx_;
  std::shared_ptr<std::atomic<std::size_t>> dns_in_flight_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<association::KeepAliveChannel> keepalive_;
  std::unique_ptr<association::UdpAssociationManager> udp_;
  std::unique_ptr<tcp::TunTcpStack> stack_;
  // Flows by their endpoints, so that a repeated SYN reaches the flow it belongs to.
  std::unordered_map<FlowKey, std::weak_ptr<tcp::FlowBuffers>, FlowKeyHash> flows_;
  std::size_t flows_pruned_at_ = 0;
  Ipv4Reassembler fragments_;
  // Cleared for good when the device refuses a joined packet.
  bool joining_ = true;
};

}  // namespace tarvonic::inbound::tun
