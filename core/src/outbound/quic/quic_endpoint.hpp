#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::outbound::quic {

class QuicConnection;

// What the endpoint and its connections run on: the worker the socket was made on, whose one
// thread keeps them apart, or a strand on a shared context. Streams of other workers reach it
// by a post.
using Strand = boost::asio::any_io_executor;

// One client endpoint: a UDP socket shared by every connection of an outbound, and the receive
// loop that hands each datagram to its connection by destination connection ID. The endpoint
// and all its connections run on one strand; the endpoint is released there when its last
// holder (the outbound or a connection) lets it go, which closes the socket.
class QuicEndpoint {
 public:
  // Length of every connection ID this endpoint issues, so short headers can be told apart.
  static constexpr std::size_t kCidLen = 16;

  // Takes over a bound, open UDP socket and starts receiving.
  static Result<std::shared_ptr<QuicEndpoint>> create(boost::asio::ip::udp::socket socket);
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  const Strand& strand() const { return strand_; }
  const boost::asio::ip::udp::endpoint& local_endpoint() const { return local_; }
  // The socket's descriptor, for inspection only.
  int native_handle() const { return fd_; }

  // The rest runs on the strand only.
  void add_cid(const ngtcp2_cid& cid, std::weak_ptr<QuicConnection> conn);
  void remove_cid(const ngtcp2_cid& cid);
  // Sends one datagram. False when the socket would block: `conn` is then called back with
  // `on_writable` once the socket can take more.
  bool send(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& to,
            const std::weak_ptr<QuicConnection>& conn);

 private:
  explicit QuicEndpoint(boost::asio::ip::udp::socket socket);

  static boost::asio::awaitable<void> receive_loop(
      std::weak_ptr<QuicEndpoint> weak, std::shared_ptr<boost::asio::ip::udp::socket> socket);
  // Hands one datagram to its connection; yields the connection, or null when none takes it.
  std::shared_ptr<QuicConnection> dispatch(std::span<const std::uint8_t> data,
                                           const boost::asio::ip::udp::endpoint& from);
  void wait_writable();

  Strand strand_;
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  boost::asio::ip::udp::endpoint local_;
  int fd_ = -1;
  std::map<std::string, std::weak_ptr<QuicConnection>> connections_;  // by connection ID bytes
  std::vector<std::weak_ptr<QuicConnection>> blocked_;
  bool write_wait_pending_ = false;
};

}  // namespace tarvonic::outbound::quic
