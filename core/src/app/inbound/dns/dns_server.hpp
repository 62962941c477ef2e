#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dns/dns_handle.hpp"
#include "common/error.hpp"

namespace tarvonic::app::inbound::dns {

// DNS over UDP and TCP (two-byte length prefix) on one listen address; every query goes to the
// handle chain.
class DnsServer {
 public:
  static constexpr std::size_t kUdpBufferLen = 512;
  // A TCP client that sends nothing for this long, or does not take its answer, is dropped.
  static constexpr std::chrono::seconds kTcpIdleLimit{30};

  // Runs until one of the listeners fails to set up (or the task is cancelled), and ends with
  // that failure. `listen` is an IP socket address; host names are refused.
  static boost::asio::awaitable<Result<void>> run(std::string listen,
                                                  std::shared_ptr<app::dns::DnsHandle> handle);

  // The bytes to send back for one received message: the chain's answer, encoded; nothing when
  // the message is itself a response (QR set), since answering answers lets one datagram forged
  // from the server's own address loop for good, or when the answer does not encode. The chain's
  // failure is returned for the caller to log. `who` names the sender in log lines.
  static boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> answer(
      const tarvonic::dns::Message& request, std::shared_ptr<app::dns::DnsHandle> handle,
      std::string_view who);

  static boost::asio::awaitable<void> handle_tcp_connection(
      boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer,
      std::shared_ptr<app::dns::DnsHandle> handle);
};

}  // namespace tarvonic::app::inbound::dns
