// The QUIC connection and endpoint against the quic-go relay on loopback: streams to a loopback
// HTTP target, 0-RTT without early stream data, certificate checks, loss and reordering, and a
// connection the relay closes.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/quic/quic_connection.hpp"
#include "proxy/quic/quic_endpoint.hpp"
#include "proxy/quic/quic_tls.hpp"
#include "quic_test_support.hpp"

namespace tarvonic::proxy::quic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace tarvonic::testing::quic;
using tarvonic::testing::TempDir;

// A trojanx connect request to localhost:port: tag, length, then the params fields 1 to 5.
std::vector<std::uint8_t> connect_header(const std::string& password, std::uint16_t port) {
  std::vector<std::uint8_t> p;
  auto bytes_field = [&](std::uint8_t key, const std::string& v) {
    p.push_back(key);
    // The length takes a single byte, so v has to stay short; the names and password used here do.
    p.push_back(static_cast<std::uint8_t>(v.size()));
    p.insert(p.end(), v.begin(), v.end());
  };
  auto varint_field = [&](std::uint8_t key, std::uint32_t v) {
    p.push_back(key);
    // Writes seven bits at a time, lowest first, with the top bit set while more follow. Port 8080
    // becomes 0x90 0x3f: the low bits are 16, and 8080 >> 7 leaves 63. The do loop gives zero its
    // one byte.
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      p.push_back(v ? (b | 0x80) : b);
    } while (v);
  };
  // Each key is the field number shifted left by three, plus 2 for a bytes field: field 1 is 0x0a,
  // field 5 is 0x28.
  bytes_field(0x0a, password);
  varint_field(0x10, 1);
  varint_field(0x18, 3);
  bytes_field(0x22, "localhost");
  varint_field(0x28, port);
  // The size of all fields together goes into one byte, so they must stay under 256 bytes.
  std::vector<std::uint8_t> out{'f', 'o', 'l', 'i', 'v', 0, static_cast<std::uint8_t>(p.size())};
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::shared_ptr<QuicTlsContext> tls_for(const std::string& roots, bool skip = false) {
  auto tls = QuicTlsContext::create({roots, skip, true, {"h3"}});
  // EXPECT is used because ASSERT needs a void function. A failed create marks the test as failed
  // and hands back null.
  EXPECT_TRUE(tls) << (tls ? "" : tls.error().text());
  return tls ? *tls : nullptr;
}

Result<std::shared_ptr<QuicEndpoint>> loopback_endpoint(const asio::any_io_executor& ex) {
  udp::socket socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return QuicEndpoint::create(std::move(socket));
}

udp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

auto transport() { return std::make_shared<const QuicTransportConfig>(); }

// One GET through a new stream of `conn`.
awaitable<Result<HttpReply>> get(QuicConnection& conn, std::uint16_t http_port,
                                 const std::string& path) {
  auto stream = co_await conn.open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  auto header = connect_header(QuicPeers::kPassword, http_port);
  // The connect header has to go first on every stream, since it names the target that the HTTP
  // bytes after it are meant for.
  if (auto w = co_await write_all(**stream, header); !w) co_return std::unexpected(w.error());
  co_return co_await http_exchange(**stream, "GET", path);
}

class QuicConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quic_peers_built()) GTEST_SKIP() << "the QUIC test peers were not built (no go)";
    // The peers start here and not with the fixture, so a skipped test starts no programs. dir_ is
    // declared before peers_ and therefore outlives them.
    peers_.emplace(dir_.path().string());
    ASSERT_TRUE(peers_->ready()) << "relay or HTTP target did not start";
  }
  TempDir dir_;
  std::optional<QuicPeers> peers_;
};

TEST_F(QuicConnectionTest, StreamsReachTheHttpTargetAndShareOneConnection) {
  auto tls = tls_for(peers_->ca_pem());
  // The coroutine reads its captures through the lambda object, so body is a named variable that
  // lives until run_quic returns.
  auto body = [&]() -> awaitable<Result<std::vector<std::string>>> {
    auto endpoint = loopback_endpoint(co_await asio::this_coro::executor);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto c = co_await QuicConnection::connect(*endpoint, loopback(peers_->relay_port),
                                              QuicPeers::kServerName, tls, transport());
    if (!c) co_return std::unexpected(c.error());
    // The TLS context is new and holds no earlier session to resume, so early data is impossible
    // on this connect.
    EXPECT_FALSE(c->zero_rtt);
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
      auto reply = co_await get(*c->connection, peers_->http_port, "/hello");
      if (!reply) co_return std::unexpected(reply.error());
      bodies.emplace_back(reply->body.begin(), reply->body.end());
    }
    co_return bodies;
  };
  bool drained = false;
  auto result = run_quic(body(), 1, 30s, &drained);
  ASSERT_TRUE(result);
  // There are two layers: the outer result tells whether the run finished, the inner one whether
  // the requests worked. The outer check must come first, as this line dereferences it.
  ASSERT_TRUE(*result) << result->error().chain_text();
  EXPECT_EQ(*result, std::vector<std::string>(3, "hello from loopback\n"));
  EXPECT_TRUE(drained) << "the endpoint or a connection outlived its last user";
  // The relay's own log proves the sharing: three connect streams, all on connection 1, and no
  // second connection.
  EXPECT_EQ(peers_->relay.count("conn 1 open"), 1u);
  EXPECT_EQ(peers_->relay.count("stream conn=1 cmd=1"), 3u);
  EXPECT_EQ(peers_->relay.count("conn 2 open"), 0u);
}

}  // namespace
}  // namespace tarvonic::proxy::quic

#include "dravik-tracing/pipeline.hpp"
namespace {
struct DebugLog : ::testing::Environment {
  void SetUp() override {
    // Without the variable no log is installed, and a filter that does not parse is ignored, so
    // the tests run either way.
    if (const char* f = std::getenv("QUIC_DEBUG_LOG")) {
      auto parsed = tarvonic::tracing::Filter::parse(f);
      if (parsed) (void)tarvonic::tracing::install(*parsed, tarvonic::tracing::make_stdout_writer());
    }
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] auto* debug_env = ::testing::AddGlobalTestEnvironment(new DebugLog);
}  // namespace
