/*
 * Runs a real HttpProxyServer on a loopback port and talks to it as clients do, through curl or
 * with raw bytes on a blocking socket. The fixture starts the proxy as a coroutine on the runtime,
 * which also carries the origin server, while the test thread blocks in its reads. The origin
 * answers with the method and target it saw, so a reply shows what the proxy sent upstream. Each
 * test gets its own proxy and port.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <string>

#include "inbound/http/server.hpp"
#include "proxy_server_test_support.hpp"
#include "socks_test_support.hpp"

namespace tarvonic {
namespace {

using namespace testing;
using inbound::http::HttpProxyServer;

class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    app::ServerAddr listen = SocketAddr(asio::ip::make_address("127.0.0.1"), port);
    inbound::http::HttpServerSettings settings;
    // Short, so that the silent client in HostileClientsAreCut is dropped after half a second.
    settings.header_timeout = std::chrono::milliseconds(500);
    // The coroutine is detached, so its outcome reaches nobody here; a server that could not start
    // shows up as wait_listening returning false.
    asio::co_spawn(runtime.executor(),
                   HttpProxyServer::run(listen, settings, make_dispatcher(direct)), asio::detached);
    ASSERT_TRUE(wait_listening(port));
  }
  // Members are destroyed only after TearDown, so the runtime stops while the origin and the
  // dispatcher's target still exist.
  void TearDown() override { runtime.stop(); }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The tool's exit status is dropped and callers judge by the output alone; --max-time keeps a
  // hanging proxy from blocking the test for good.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "-x", proxy_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv).output;
  }
  // Returns only once the connection has ended, so the request must be one after which it does
  // end.
  std::string exchange(const std::string& request) {
    auto s = connect_blocking(client_io, port);
    asio::write(s, asio::buffer(request));
    auto got = read_to_end(s);
    return std::string(got.begin(), got.end());
  }

  // Declared before origin, whose initializer takes the runtime's executor; members are built in
  // this order and destroyed in reverse.
  TestRuntime runtime;
  std::shared_ptr<LoopbackDirect> direct = std::make_shared<LoopbackDirect>();
  TinyHttpServer origin{runtime.executor()};
  std::uint16_t port = 0;
  asio::io_context client_io;
};

TEST_F(HttpProxyTest, PlainRequestsGoUpstreamInOriginForm) {
  auto o = std::to_string(origin.port());
  EXPECT_EQ(curl({"http://127.0.0.1:" + o + "/plain?q=1"}), "origin saw GET /plain?q=1");
  EXPECT_EQ(curl({"-H", "Proxy-Connection: keep-alive", "-H", "Connection: X-Drop", "-H",
                  "X-Drop: 1", "http://localhost:" + o + "/named"}),
            "origin saw GET /named");
  auto seen = origin.requests();
  // Guards the seen[1] below. The curl calls run one after the other, so index 1 is the request
  // for /named.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].find("X-Drop"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[1].find("Proxy-Connection"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("Host: localhost:" + o), std::string::npos) << seen[1];
}

TEST_F(HttpProxyTest, OriginFormWithHostAndWithout) {
  auto o = std::to_string(origin.port());
  // The target is only a path, so the destination has to come from the Host header; the next
  // request has neither and gets a 400.
  auto ok =
      exchange("GET /viahost HTTP/1.1\r\nHost: 127.0.0.1:" + o + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("origin saw GET /viahost"), std::string::npos) << ok;
  auto bad = exchange("GET / HTTP/1.1\r\n\r\n");
  // rfind from position 0 can match only at the very start, which makes this a prefix test on the
  // status line.
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
  // The Host header does not rescue this one: the absolute target counts, and ftp has no default
  // port to connect to.
  auto ftp = exchange("GET ftp://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ftp.rfind("HTTP/1.1 400", 0), 0u) << ftp;
}

TEST_F(HttpProxyTest, AnUnreachableOriginIs502WithItsReason) {
  // Nobody listens on this port, so the connection attempt is refused at once and needs no
  // timeout.
  auto dead = std::to_string(free_port());
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"plain", "GET http://127.0.0.1:" + dead + "/ HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"connect", "CONNECT 127.0.0.1:" + dead + " HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto got = exchange(c.request);
    EXPECT_EQ(got.rfind("HTTP/1.1 502", 0), 0u) << c.name << ": " << got;
    EXPECT_NE(got.find("relay failed to 127.0.0.1:" + dead + ": "), std::string::npos)
        << c.name << ": " << got;
    EXPECT_NE(got.find("refused"), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(HttpProxyTest, AResponseHeadAndItsBodyLeaveInOneWrite) {
  // One write, so one read of the client gets both: with Nagle's algorithm a head written alone
  // would hold the body back until the client acknowledged it.
  auto o = std::to_string(origin.port());
  auto s = connect_blocking(client_io, port);
  asio::write(s, asio::buffer("GET http://127.0.0.1:" + o + "/one HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::array<char, 4096> buf{};
  // A single read_some and not exchange, which reads to the end and would hide a head and body
  // sent apart.
  const std::size_t n = s.read_some(asio::buffer(buf));
  const std::string first(buf.data(), n);
  EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\norigin saw GET /one")) << first;
}

// An origin that promises 100 bytes, sends 10 and closes.
asio::awaitable<void> answer_short(tcp::acceptor& acceptor) {
  // The acceptor is borrowed, so the caller must keep it alive until this accept has completed.
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  asio::streambuf buf;
  // The request is read before the reply, because closing a socket with unread input can reset the
  // connection and lose the 10 bytes.
  co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

TEST_F(HttpProxyTest, AResponseCutShortEndsTheClientConnection) {
  tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(runtime.executor(), answer_short(acceptor), asio::detached);
  auto o = std::to_string(acceptor.local_endpoint().port());
  auto got = exchange("GET http://127.0.0.1:" + o + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  // What came is passed on, and nothing of ours is written into the body.
  EXPECT_TRUE(got.ends_with("\r\n\r\n0123456789")) << got;
}

TEST_F(HttpProxyTest, HostileClientsAreCut) {
  // Endless headers: the header limit ends the connection.
  std::string flood = "GET / HTTP/1.1\r\n";
  // Some 100 kB of header lines with no blank line to end them, so the head never becomes
  // complete.
  for (int i = 0; i < 4000; ++i) flood += "X-Long: yyyyyyyyyyyyyyyy\r\n";
  boost::system::error_code ec;
  auto s = connect_blocking(client_io, port);
  // The proxy may close while this is still being sent; with ec the failed write does not throw
  // and end the test.
  asio::write(s, asio::buffer(flood), ec);
  EXPECT_EQ(read_to_end(s).size() < 200, true);
  // Silent: the header time limit ends it.
  auto silent = connect_blocking(client_io, port);
  // The head stays unfinished, so the proxy waits until the 500 ms from SetUp have passed and then
  // closes without a reply.
  asio::write(silent, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  EXPECT_TRUE(read_to_end(silent).empty());
  // HTTP/2 preface: not served.
  EXPECT_EQ(exchange("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "");
  auto o = std::to_string(origin.port());
  EXPECT_EQ(curl({"http://127.0.0.1:" + o + "/still"}), "origin saw GET /still");
}

TEST_F(HttpProxyTest, ConnectToAnHttpsServer) {
  // The port in the name keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("http_proxy_tls_" + std::to_string(port));
  std::filesystem::create_directories(dir);
  auto key = (dir / "key.pem").string();
  auto cert = (dir / "cert.pem").string();
  // The certificate is self-signed, so the same file serves as server certificate and as the
  // authority curl checks against.
  auto made = run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost"});
  ASSERT_TRUE(made.success()) << made.output;
  auto tls_port = free_port();
  ChildProcess server({"openssl", "s_server", "-quiet", "-accept", std::to_string(tls_port),
                       "-cert", cert, "-key", key, "-www"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(wait_listening(tls_port));
  // For https curl sends CONNECT and then speaks TLS with the server itself, so a page that passes
  // the certificate check shows that the tunnel carried the bytes unchanged.
  auto page = curl({"--cacert", cert, "https://localhost:" + std::to_string(tls_port) + "/"});
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvonic
