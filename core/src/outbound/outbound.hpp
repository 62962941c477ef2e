#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/error.hpp"
#include "session/address.hpp"
#include "session/session.hpp"

namespace tarvonic {
class Context;
namespace component::dialer {
struct DialOptions;
}
}  // namespace tarvonic

namespace tarvonic::outbound {

using boost::asio::awaitable;
using component::dialer::DialOptions;

// An outbound byte stream. One task may read while another writes; the owner closes it by
// dropping it.
class ProxyStream {
 public:
  virtual ~ProxyStream() = default;
  // Reads at most buf.size() bytes; 0 means the peer finished sending.
  virtual awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // Writes some of buf; returns how many bytes were taken.
  virtual awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) = 0;
  virtual awaitable<Result<void>> flush() = 0;
  // Ends the sending direction; reading goes on.
  virtual awaitable<Result<void>> shutdown() = 0;
  // The TCP socket beneath, when the stream adds nothing to the bytes it carries (no framing,
  // no encryption, nothing held back): a relay may then move them in the kernel.
  virtual boost::asio::ip::tcp::socket* plain_socket() { return nullptr; }
  // Bytes that went through `plain_socket()` past read and write, for the stream's counts.
  virtual void moved(std::size_t /*received*/, std::size_t /*sent*/) {}
  // The buffer a relay should read or write this stream with, so that one read takes what the
  // stream has at hand and one write fills what it sends (a TLS stream's records); 0 leaves the
  // relay's own size.
  virtual std::size_t relay_buffer_size() const { return 0; }
};
using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// Writes the whole buffer or fails; a stream that takes nothing is a "write zero" error.
awaitable<Result<void>> write_all(ProxyStream& stream, std::span<const std::uint8_t> buf);

class OutboundDatagramRecvHalf {
 public:
  virtual ~OutboundDatagramRecvHalf() = default;
  // One datagram into buf: its length and its source.
  virtual awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf) = 0;
};

class OutboundDatagramSendHalf {
 public:
  virtual ~OutboundDatagramSendHalf() = default;
  virtual awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                 const Address& target) = 0;
  virtual awaitable<Result<void>> close() = 0;
};

struct DatagramHalves {
  std::unique_ptr<OutboundDatagramRecvHalf> recv;
  std::unique_ptr<OutboundDatagramSendHalf> send;
};

// An outbound datagram socket; split once into halves usable from two tasks at the same time.
class OutboundDatagram {
 public:
  virtual ~OutboundDatagram() = default;
  virtual DatagramHalves split() && = 0;
};
using OutboundDatagramPtr = std::unique_ptr<OutboundDatagram>;

// One outbound, shared by every session that the router sends to it.
class OutboundConnector {
 public:
  virtual ~OutboundConnector() = default;
  virtual awaitable<Result<ProxyStreamPtr>> connect_stream(const std::shared_ptr<Context>& context,
                                                           const Session& session,
                                                           const DialOptions& dial) = 0;
  virtual awaitable<Result<OutboundDatagramPtr>> connect_datagram(
      const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) = 0;
};

}  // namespace tarvonic::outbound
