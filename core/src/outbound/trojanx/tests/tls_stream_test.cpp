#include "outbound/trojanx/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/relay.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "peer_process.hpp"

namespace tarvonic::outbound::trojanx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kRecord = 3000;
constexpr int kRecords = 4;
// What a TLS 1.3 record adds to its content: header, content type, AEAD tag.
constexpr std::size_t kRecordOverhead = 5 + 1 + 16;

// Bytes 0, 1, 2, ... over every record, so a reader can tell a lost or repeated piece.
std::vector<std::uint8_t> pattern(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) % 251);
  return out;
}

// A ProxyStream that takes every write whole and remembers its size; its reads end at once.
class WriteLog final : public ProxyStream {
 public:
  explicit WriteLog(std::function<void()> on_first_write)
      : on_first_write_(std::move(on_first_write)) {}

  awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override { co_return 0; }
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (sizes.empty()) on_first_write_();
    sizes.push_back(buf.size());
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> bytes;

 private:
  std::function<void()> on_first_write_;
};

// A loopback TLS server that writes `kRecords` records of `kRecord` bytes, each its own write,
// and a client TLS stream to it that has them all in its socket before the test reads.
class TlsStreamTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    cert_ = (dir_.path() / "cert.pem").string();
    key_ = (dir_.path() / "key.pem").string();
    ASSERT_TRUE(testing::tx::make_test_certificate(cert_, key_));
  }

  // Runs `reader` on a stream whose server has written the records and, once the client says
  // so, one more record and its close.
  void run(std::function<asio::awaitable<void>(TlsProxyStream&, std::function<void()>)> reader) {
    asio::io_context io;
    asio::ssl::context server_ctx(asio::ssl::context::tls_server);
    server_ctx.use_certificate_chain_file(cert_);
    server_ctx.use_private_key_file(key_, asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(server_ctx.native_handle(), GetParam());
    SSL_CTX_set_max_proto_version(server_ctx.native_handle(), GetParam());
    // No session tickets: the socket holds the records and nothing else.
    SSL_CTX_set_num_tickets(server_ctx.native_handle(), 0);
    asio::ssl::context client_ctx(asio::ssl::context::tls_client);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::steady_timer last_record(io, std::chrono::steady_clock::time_point::max());
    bool done = false;

    auto server = [&]() -> asio::awaitable<void> {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> tls(std::move(sock), server_ctx);
      if (auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple); hs) {
        ADD_FAILURE() << "server handshake: " << hs.message();
        co_return;
      }
      for (int r = 0; r <= kRecords; ++r) {
        if (r == kRecords) co_await last_record.async_wait(kTuple);
        const auto piece = pattern(static_cast<std::size_t>(r) * kRecord, kRecord);
        auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(piece), kTuple);
        if (wec) co_return;
      }
      co_await tls.async_shutdown(kTuple);
    };
    auto client = [&]() -> asio::awaitable<void> {
      asio::ssl::stream<tcp::socket> tls(io, client_ctx);
      if (auto [ec] = co_await tls.lowest_layer().async_connect(acceptor.local_endpoint(), kTuple);
          ec) {
        ADD_FAILURE() << "connect: " << ec.message();
        co_return;
      }
      if (auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple); hs) {
        ADD_FAILURE() << "client handshake: " << hs.message();
        co_return;
      }
      // Every record is in the socket before the first read; bounded, as a stalled server
      // fails the test rather than hanging it.
      const int fd = tls.lowest_layer().native_handle();
      asio::steady_timer tick(io);
      for (int i = 0; i < 500; ++i) {
        int queued = 0;
        ::ioctl(fd, FIONREAD, &queued);
        if (static_cast<std::size_t>(queued) >= kRecords * (kRecord + kRecordOverhead)) break;
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(kTuple);
      }
      TlsProxyStream stream(std::move(tls));
      co_await reader(stream, [&] { last_record.cancel(); });
      done = true;
    };
    asio::co_spawn(io, server(), asio::detached);
    asio::co_spawn(io, client(), asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(done) << "the reader did not finish";
  }

  // TLS 1.3 reads every whole record already received; TLS 1.2 only the first (a read there
  // could start a renegotiation that only the stream's own read would answer).
  std::size_t first_read_size() const {
    return GetParam() == TLS1_3_VERSION ? kRecords * kRecord : kRecord;
  }

  testing::TempDir dir_;
  std::string cert_, key_;
};

TEST_P(TlsStreamTest, AReadTakesTheRecordsAlreadyReceived) {
  run([&](TlsProxyStream& stream, std::function<void()> send_last) -> asio::awaitable<void> {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(stream.relay_buffer_size());
    auto first = co_await stream.read(buf);
    EXPECT_TRUE(first && *first == first_read_size()) << (first ? *first : 0);
    if (!first) co_return;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*first));
    // The stream goes on as before: the rest, then the record sent later, then the end.
    send_last();
    for (;;) {
      auto n = co_await stream.read(buf);
      EXPECT_TRUE(n) << n.error().text();
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(got, pattern(0, (kRecords + 1) * kRecord));
  });
}

TEST_P(TlsStreamTest, TheRelayWritesWhatOneReadTook) {
  run([&](TlsProxyStream& stream, std::function<void()> send_last) -> asio::awaitable<void> {
    WriteLog log(send_last);
    auto counts = co_await dispatcher::relay_sides(stream, log);
    EXPECT_TRUE(counts);
    EXPECT_FALSE(log.sizes.empty());
    if (!log.sizes.empty()) {
      EXPECT_EQ(log.sizes.front(), first_read_size());
    }
    EXPECT_EQ(log.bytes, pattern(0, (kRecords + 1) * kRecord));
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsStreamTest, ::testing::Values(TLS1_3_VERSION, TLS1_2_VERSION),
                         [](const auto& info) {
                           return std::string(info.param == TLS1_3_VERSION ? "Tls13" : "Tls12");
                         });

}  // namespace
}  // namespace tarvonic::outbound::trojanx
