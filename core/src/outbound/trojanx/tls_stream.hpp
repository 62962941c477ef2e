#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "outbound/outbound.hpp"

namespace tarvonic::outbound::trojanx {

using TlsSocketStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A client TLS stream as a `ProxyStream`. A TLS session's read and write share one engine, so
// every operation runs on the stream's own strand, or on its worker's one thread: one task may
// read while another writes, even on a multi-threaded runtime. The end of the peer's data, with or
// without close_notify, reads as 0 bytes; `shutdown` ends the TCP sending side (a close_notify
// would need a read of the peer's answer, which would race the reading task).
class TlsProxyStream final : public ProxyStream {
 public:
  explicit TlsProxyStream(TlsSocketStream stream);

  TlsSocketStream& inner() { return stream_; }

  awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  awaitable<Result<void>> flush() override;
  awaitable<Result<void>> shutdown() override;
  // Room for a whole record and the next ones that come in with it.
  std::size_t relay_buffer_size() const override { return kRelayReadSize; }

  static constexpr std::size_t kRelayReadSize = 32 * 1024;

 private:
  awaitable<Result<std::size_t>> read_on_strand(std::span<std::uint8_t> buf);
  awaitable<Result<std::size_t>> write_on_strand(std::span<const std::uint8_t> buf);
  awaitable<Result<void>> shutdown_on_strand();
  bool direct(const boost::asio::any_io_executor& caller) const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  bool one_thread_;  // the stream's context is a worker's
  TlsSocketStream stream_;
};

}  // namespace tarvonic::outbound::trojanx
