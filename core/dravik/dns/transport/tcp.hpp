#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravik-tracing/log.hpp"
#include "dravik/dns/nameserver.hpp"
#include "dravik/dns/transport/time_limit.hpp"
#include "dravik/dns/transport/transport.hpp"

namespace tarvonic::dns::transport {

inline constexpr std::size_t kStreamReadChunk = 4096;
inline constexpr std::string_view kReadTooShort = "read bytes too short";
inline constexpr std::string_view kRequestTooLong = "request too long";

// The encoded message behind its two-byte big-endian length; longer than 65535 bytes fails.
TransportResult<std::vector<std::uint8_t>> frame_request(std::vector<std::uint8_t> encoded);

// DNS over TCP: one connection per exchange, length-prefixed messages both ways.
class TcpTransport : public DnsTransport {
 public:
  TcpTransport(std::optional<std::string> interface, SocketAddr addr)
      : interface_(std::move(interface)), addr_(addr) {}

  boost::asio::awaitable<TransportResult<Message>> exchange(const Message& message) override;

 private:
  std::optional<std::string> interface_;
  SocketAddr addr_;
};

// The peer closed the stream: a plain end of file, or a TLS stream cut without close_notify.
inline bool is_stream_end(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

// Reads one length-prefixed reply from `stream` (TCP or TLS) and gives the bytes after the
// prefix: at least the announced length, and whatever else came with the last read.
template <class Stream>
boost::asio::awaitable<TransportResult<std::vector<std::uint8_t>>> read_framed_response(
    Stream& stream) {
  namespace asio = boost::asio;
  constexpr std::string_view kTarget = "dravik::dns::transport::tcp";
  auto too_short = [] {
    return fail(TransportError::network(Error(ErrorKind::Other, std::string(kReadTooShort))));
  };
  auto read_some = [&stream](std::uint8_t* data, std::size_t size) {
    return stream.async_read_some(asio::buffer(data, size), use_checked);
  };

  std::array<std::uint8_t, kStreamReadChunk> buf{};
  auto [ec, n] = co_await read_some(buf.data(), buf.size());
  if (ec && !is_stream_end(ec)) co_return fail(TransportError::network(io_error(ec)));
  if (n == 0) {
    TV_WARN(kTarget, "Received no bytes!");
    co_return too_short();
  }
  if (n == 1) {
    auto [ec2, more] = co_await read_some(buf.data() + 1, buf.size() - 1);
    if (ec2 && !is_stream_end(ec2)) co_return fail(TransportError::network(io_error(ec2)));
    if (more == 0) {
      TV_WARN(kTarget, "Received no bytes the second times!");
      co_return too_short();
    }
    n += more;
  }
  TV_TRACE(kTarget, "Received {} bytes of data", n);
  const std::size_t want = static_cast<std::size_t>(buf[0]) << 8 | buf[1];
  std::vector<std::uint8_t> reply(buf.begin() + 2, buf.begin() + static_cast<std::ptrdiff_t>(n));
  if (n - 2 == want) {
    TV_TRACE(kTarget, "We have enough bytes");
    co_return reply;
  }
  TV_TRACE(kTarget, "We need to read {} bytes total", want);
  while (reply.size() < want) {
    buf.fill(0);
    auto [ec3, k] = co_await read_some(buf.data(), buf.size());
    if (ec3 && !is_stream_end(ec3)) co_return fail(TransportError::network(io_error(ec3)));
    TV_TRACE(kTarget, "Received further {} bytes of data (of {})", k, want);
    if (k == 0) {
      TV_WARN(kTarget, "Read zero bytes!");
      co_return too_short();
    }
    reply.insert(reply.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
  }
  co_return reply;
}

// One length-prefixed query and its reply on a connected stream (TCP or TLS). `over` names the
// transport in the log lines of `target`.
template <class Stream>
boost::asio::awaitable<TransportResult<Message>> exchange_framed(Stream& stream,
                                                                 const Message& message,
                                                                 std::string_view target,
                                                                 std::string_view over,
                                                                 const SocketAddr& addr) {
  namespace asio = boost::asio;
  auto wire = message.encode();
  if (!wire) co_return fail(TransportError::proto(wire.error()));
  auto framed = frame_request(std::move(*wire));
  if (!framed) co_return fail(framed.error());
  TV_TRACE(target, "Sending {} bytes of data to {} over {}", framed->size(), addr_text(addr), over);
  // The whole request in one operation: a short write would leave the server waiting.
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(*framed), use_checked);
  if (wec) co_return fail(TransportError::network(io_error(wec)));
  TV_TRACE(target, "Wrote {} bytes", written);

  auto reply = co_await read_framed_response(stream);
  if (!reply) co_return fail(reply.error());
  auto decoded = Message::decode(*reply);
  if (!decoded) co_return fail(TransportError::proto(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace tarvonic::dns::transport
