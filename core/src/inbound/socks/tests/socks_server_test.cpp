/*
 * Tests the SOCKS server end to end, with curl and raw sockets against a real server on a free
 * loopback port, and checks the bytes of handshakes, refusals and relayed payloads. The server,
 * the origin and the UDP echo run on the test runtime's executor, while the test itself uses
 * blocking sockets. `start` has to come before a client connects, and the UDP tests open a control
 * connection before they use the relay. The last test calls the header codec directly and needs no
 * server.
 */
#include "inbound/socks/socks_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "inbound/socks/socks5_udp.hpp"
#include "proxy_server_test_support.hpp"
#include "socks_test_support.hpp"

namespace tarvonic {
namespace {

using namespace testing;
using inbound::socks::Mode;
using inbound::socks::SocksServer;

class SocksServerTest : public ::testing::Test {
 protected:
  // Call it once per test: `ended` is a promise and can take only one result.
  void start(Mode mode = Mode::TcpAndUdp,
             std::chrono::steady_clock::duration handshake = std::chrono::seconds(30)) {
    auto server = std::make_shared<SocksServer>();
    server->dispatcher = make_dispatcher(direct);
    server->mode = mode;
    server->handshake_timeout = handshake;
    port = free_port();
    app::ServerAddr listen = SocketAddr(asio::ip::make_address("127.0.0.1"), port);
    asio::co_spawn(runtime.executor(), SocksServer::run(server, listen),
                   [this](std::exception_ptr, Result<void> r) { ended.set_value(r); });
    ASSERT_TRUE(wait_listening(port));
  }
  // Stops the runtime before the members are destroyed, because the server's completion handler
  // writes to `ended` through `this`.
  void TearDown() override { runtime.stop(); }

  // -sS hides the progress meter but still reports errors, and the 10-second limit makes a stuck
  // proxy fail the test instead of hanging it.
  std::string curl(std::vector<std::string> proxy_args, const std::string& url) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
    argv.push_back(url);
    return run_tool(argv).output;
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin_url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(origin.port()) + path;
  }

  // Declared before `origin`, which takes its executor and must be destroyed first.
  TestRuntime runtime;
  std::shared_ptr<LoopbackDirect> direct = std::make_shared<LoopbackDirect>();
  TinyHttpServer origin{runtime.executor()};
  std::uint16_t port = 0;
  std::promise<Result<void>> ended;
  asio::io_context client_io;
};

TEST_F(SocksServerTest, CurlThroughEveryVersion) {
  start();
  EXPECT_EQ(curl({"--socks5", proxy()}, origin_url("127.0.0.1", "/five")), "origin saw GET /five");
  // --socks5-hostname and --socks4a send the name itself, so the proxy has to resolve `localhost`;
  // the other two runs send an IPv4 address.
  EXPECT_EQ(curl({"--socks5-hostname", proxy()}, origin_url("localhost", "/name")),
            "origin saw GET /name");
  EXPECT_EQ(curl({"--socks4", proxy()}, origin_url("127.0.0.1", "/four")), "origin saw GET /four");
  EXPECT_EQ(curl({"--socks4a", proxy()}, origin_url("localhost", "/foura")),
            "origin saw GET /foura");
  // One connect for each of the four curl runs shows that the requests went through the proxy and
  // not straight to the origin.
  EXPECT_EQ(direct->connects.load(), 4);
}

TEST_F(SocksServerTest, PayloadInTheRequestSegmentGoesFirst) {
  start();
  auto p = origin.port();
  // `reply_size` is the whole handshake answer and `reply_start` the part that is compared. For
  // SOCKS5 that is 12 bytes, 2 for the method and 10 for the reply, of which 6 are checked; the
  // bound address and port are left open.
  struct Case {
    Bytes head;
    std::size_t reply_size;
    Bytes reply_start;
  };
  // SOCKS4; SOCKS5 with its greeting, request and payload all in one segment.
  const std::vector<Case> cases = {
      {bytes({4, 1, p >> 8, p & 0xff, 127, 0, 0, 1, 'u', 0}), 8,
       bytes({0, 0x5a, 0, 0, 0, 0, 0, 0})},
      {bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, p >> 8, p & 0xff}), 12, bytes({5, 0, 5, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    auto s = connect_blocking(client_io, port);
    // One write carries handshake and HTTP request together, so the server reads payload while
    // still parsing the handshake and must pass it on to the target rather than drop it.
    asio::write(s, asio::buffer(concat({c.head, text_bytes("GET /early HTTP/1.0\r\n\r\n")})));
    auto reply = read_to_end(s);
    ASSERT_GE(reply.size(), c.reply_size);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + c.reply_start.size()), c.reply_start);
    // Everything after the handshake answer comes from the origin.
    std::string rest(reply.begin() + c.reply_size, reply.end());
    EXPECT_NE(rest.find("origin saw GET /early"), std::string::npos) << rest;
  }
}

struct Exchange {
  const char* name;
  Bytes send;
  // Bytes expected back before the server closes; `kPeer` marks where the client's own
  // address form goes, `kRelay` the relay address of 127.0.0.1 and the server's port.
  std::vector<Bytes> expect;
};

// Markers are compared as whole parts, so a real expected part must never be exactly one of these
// single bytes.
const Bytes kPeer{0xee};
const Bytes kRelay{0xdd};

class SocksExchange : public SocksServerTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(SocksExchange, RepliesThenCloses) {
  start();
  const auto& c = GetParam();
  auto s = connect_blocking(client_io, port);
  asio::write(s, asio::buffer(c.send));
  if (c.expect.size() == 1 && c.expect[0] == kRelay) {
    // UDP ASSOCIATE holds the connection: read the reply alone.
    auto reply = read_n(s, 12);
    // The first two bytes accept the method; the rest is a success reply with an IPv4 address. The
    // relay has no address of its own here, so it reports the port the TCP side listens on.
    EXPECT_EQ(reply, bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
    return;
  }
  boost::system::error_code shut_ec;
  // Tells the server that no more input will come, so truncated cases end at once instead of
  // waiting out the 30-second handshake limit. The error is ignored because the server may have
  // closed already.
  s.shutdown(tcp::socket::shutdown_send, shut_ec);
  Bytes want;
  for (const auto& part : c.expect) {
    if (part == kPeer) {
      auto local = s.local_endpoint();
      Address(SocketAddr(local.address(), local.port())).write_socks5(want);
    } else {
      want.insert(want.end(), part.begin(), part.end());
    }
  }
  EXPECT_EQ(read_to_end(s), want);
}

// In the SOCKS5 rows {5, 0} accepts the no-authentication method, and {5, code, 0} starts the
// reply: 1 is a general failure, 7 an unsupported command, 8 an unsupported address type. These
// failures carry the client's own address, except for BIND, which gets the requested one back. In
// UserPassAlwaysFails the client offers methods 2 and 0; the server picks 2 and then refuses the
// login. UserPassBadVersion starts its login with 5 where the sub-negotiation expects 1.
INSTANTIATE_TEST_SUITE_P(
    Table, SocksExchange,
    ::testing::Values(
        Exchange{"NotSocks", text_bytes("GET / HTTP/1.1\r\n\r\n"), {}},
        Exchange{"Socks4Bind",
                 bytes({4, 2, 0, 21, 127, 0, 0, 1, 0}),
                 {bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})}},
        Exchange{"Socks4BadCommand", bytes({4, 7, 0, 21, 127, 0, 0, 1, 0}), {}},
        Exchange{"Socks4TruncatedUserId", bytes({4, 1, 0, 21, 127, 0, 0, 1, 'a', 'b'}), {}},
        Exchange{"Socks5NoAcceptableMethod", bytes({5, 1, 1}), {bytes({5, 0xff})}},
        Exchange{"Socks5NoMethods", bytes({5, 0}), {bytes({5, 0xff})}},
        Exchange{"Socks5TruncatedGreeting", bytes({5}), {}},
        Exchange{"Socks5UserPassAlwaysFails",
                 bytes({5, 2, 2, 0, 1, 1, 'u', 1, 'p'}),
                 {bytes({5, 2, 1, 0xff})}},
        Exchange{
            "Socks5UserPassBadVersion", bytes({5, 1, 2, 5, 1, 'u', 1, 'p'}), {bytes({5, 2, 1, 1})}},
        Exchange{"Socks5AddressType2",
                 bytes({5, 1, 0, 5, 1, 0, 2, 0, 0}),
                 {bytes({5, 0, 5, 8, 0}), kPeer}},
        Exchange{"Socks5Command9",
                 bytes({5, 1, 0, 5, 9, 0, 1, 1, 2, 3, 4, 0, 80}),
                 {bytes({5, 0, 5, 7, 0}), kPeer}},
        Exchange{"Socks5Bind",
                 bytes({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}),
                 {bytes({5, 0, 5, 7, 0, 1, 1, 2, 3, 4, 0, 80})}},
        Exchange{"Socks5TruncatedRequest",
                 bytes({5, 1, 0, 5, 1, 0, 1, 127}),
                 {bytes({5, 0, 5, 1, 0}), kPeer}},
        Exchange{"Socks5UdpAssociate", bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), {kRelay}}),
    [](const auto& info) { return info.param.name; });

// The success reply doesn't wait for the target: a refused connect shows only as a close right
// after the 12 handshake bytes.
TEST_F(SocksServerTest, ConnectToAClosedPortIsGrantedThenClosed) {
  start();
  auto dead = free_port();
  auto s = connect_blocking(client_io, port);
  asio::write(s, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, dead >> 8, dead & 0xff})));
  auto reply = read_to_end(s);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), bytes({5, 0, 5, 0, 0, 1}));
}

TEST_F(SocksServerTest, SilentAndFloodingClientsAreCut) {
  start(Mode::TcpAndUdp, std::chrono::milliseconds(300));
  // Silent after the greeting: the handshake limit ends the connection.
  auto silent = connect_blocking(client_io, port);
  // {5, 0} answers the greeting, so the time limit must also cover the wait for the request that
  // never follows.
  asio::write(silent, asio::buffer(bytes({5, 1, 0})));
  EXPECT_EQ(read_to_end(silent), bytes({5, 0}));

  // A user id that never ends: read up to the bound, then closed without a reply.
  auto flood = connect_blocking(client_io, port);
  asio::write(flood, asio::buffer(bytes({4, 1, 0, 80, 127, 0, 0, 1})));
  Bytes junk(64 * 1024, 'x');
  boost::system::error_code ec;
  // The server may close while this is still writing; passing `ec` keeps that from throwing.
  asio::write(flood, asio::buffer(junk), ec);
  EXPECT_TRUE(read_to_end(flood).empty());

  // A SOCKS4a host name past the bound, likewise.
  auto host = connect_blocking(client_io, port);
  asio::write(host, asio::buffer(concat({bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}), Bytes(300, 'h')})),
              ec);
  EXPECT_TRUE(read_to_end(host).empty());
  // The server still serves.
  EXPECT_EQ(curl({"--socks5", proxy()}, origin_url("127.0.0.1", "/after")),
            "origin saw GET /after");
}

TEST_F(SocksServerTest, BindFailureEndsTheServer) {
  asio::io_context io;
  // Port 0 lets the system choose, and the open acceptor keeps that port taken for the whole test.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = std::make_shared<SocksServer>();
  server->dispatcher = make_dispatcher(direct);
  app::ServerAddr listen =
      SocketAddr(asio::ip::make_address("127.0.0.1"), taken.local_endpoint().port());
  // The mode defaults to TCP and UDP, and the same port is still free for UDP. So `run` returns
  // only if the acceptor's failure also cancels the relay.
  auto r = run_bounded(SocksServer::run(server, listen));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AddrInUse);
}

// --- UDP relay -------------------------------------------------------------------------------

// Echoes every datagram. Its socket is used on its executor's thread only: closed there when the
// echo goes, and freed there by its task.
class UdpEcho {
 public:
  explicit UdpEcho(asio::any_io_executor ex)
      : socket_(std::make_shared<udp::socket>(
            ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, serve(socket_), asio::detached);
  }
  ~UdpEcho() {
    // The handler has its own reference, so the socket outlives this object. Closing it fails the
    // pending receive, which ends `serve`. A local echo goes before TearDown, while the runtime
    // still runs.
    asio::post(socket_->get_executor(), [s = socket_] {
      boost::system::error_code ignored;
      s->close(ignored);
    });
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  std::uint16_t port() const { return socket_->local_endpoint().port(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<udp::socket> socket) {
    std::uint8_t buf[2048];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await socket->async_send_to(asio::buffer(buf, n), from,
                                     asio::as_tuple(asio::use_awaitable));
    }
  }
  std::shared_ptr<udp::socket> socket_;
};

class SocksUdpTest : public SocksServerTest {
 protected:
  void SetUp() override {
    start();
    client.open(udp::v4());
    client.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  // Opens the control connection and returns the relay address it reports.
  udp::endpoint associate(tcp::socket& control) {
    asio::write(control, asio::buffer(bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    auto reply = read_n(control, 12);
    EXPECT_EQ(reply.size(), 12u);
    // The port is in network order: bytes 31 and 144 give 31 * 256 + 144 = 8080.
    return udp::endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<std::uint16_t>((reply[10] << 8) | reply[11]));
  }
  // The reply to `datagram`, if one comes within `wait`: an answer may take long on a busy
  // machine, a datagram the relay drops is given up on sooner.
  std::optional<Bytes> exchange(const udp::endpoint& relay, const Bytes& datagram,
                                std::chrono::milliseconds wait = kAnswerWait) {
    // Splits milliseconds into seconds and microseconds: 500 becomes 0 and 500000, 5000 becomes 5
    // and 0.
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    client.send_to(asio::buffer(datagram), relay);
    Bytes buf(4096);
    // Calls recv directly because Asio's own blocking receive would go on waiting after
    // SO_RCVTIMEO has passed.
    ssize_t n = ::recv(client.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  static Bytes header(std::uint16_t port, int frag = 0) {
    return bytes({0, 0, frag, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
  }

  static constexpr std::chrono::milliseconds kAnswerWait{5000};
  static constexpr std::chrono::milliseconds kDropWait{500};
  udp::socket client{client_io};
};

TEST_F(SocksUdpTest, EchoThroughTheRelay) {
  UdpEcho echo(runtime.executor());
  auto control = connect_blocking(client_io, port);
  auto relay = associate(control);
  auto reply = exchange(relay, concat({header(echo.port()), text_bytes("ping")}));
  ASSERT_TRUE(reply);
  // The header in a reply names the sender, here the echo, so it matches the request's header byte
  // for byte.
  EXPECT_EQ(*reply, concat({header(echo.port()), text_bytes("ping")}));
  // Reserved bytes set: still accepted.
  Bytes reserved = concat({header(echo.port()), text_bytes("pong")});
  reserved[0] = reserved[1] = 0xff;
  auto again = exchange(relay, reserved);
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(again->end() - 4, again->end()), text_bytes("pong"));
  // Fragments and unreadable headers are dropped.
  EXPECT_FALSE(exchange(relay, concat({header(echo.port(), 1), text_bytes("frag")}), kDropWait));
  // The first of these ends before any address; the second uses address type 2, which SOCKS5
  // doesn't define.
  EXPECT_FALSE(exchange(relay, bytes({0, 0, 0}), kDropWait));
  EXPECT_FALSE(exchange(relay, bytes({0, 0, 0, 2, 1, 2, 3, 4, 0, 53}), kDropWait));
}

TEST_F(SocksUdpTest, OnlyClientsWithAnOpenAssociateAreServed) {
  UdpEcho echo(runtime.executor());
  udp::endpoint relay;
  {
    // Destroyed at the end of the block, which closes the connection. `relay` is declared outside
    // because the address is still needed afterwards.
    auto control = connect_blocking(client_io, port);
    relay = associate(control);
  }
  // The control connection is gone; give the server a moment to see it close.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(exchange(relay, concat({header(echo.port()), text_bytes("late")}), kDropWait));
}

// A DNS query for `name`, type A, id 0x1234.
Bytes dns_query(const std::string& name) {
  // The 12-byte DNS header: the id, flags asking for recursion, one question and no records.
  Bytes q = bytes({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  std::size_t start = 0;
  // For "proxied.test" the first pass writes 7 and "proxied" and moves `start` to 8; the second
  // finds no dot, writes 4 and "test", and sets `start` to 13, past the 12 characters.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero-length root label, then type 1 (A) and class 1 (IN).
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST_F(SocksUdpTest, DnsmasqAnswersFromItsHostsFile) {
  auto dir = std::filesystem::temp_directory_path() / ("socks_udp_dns_" + std::to_string(port));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // dnsmasq reads it.
  std::ofstream(dir / "hosts") << "10.9.8.7 proxied.test\n";
  auto dns_port = free_port();
  // The flags shut out the machine's resolvers, hosts file and configuration, so the answer can
  // come only from the file written above.
  ChildProcess dnsmasq({"dnsmasq", "--keep-in-foreground", "--port=" + std::to_string(dns_port),
                        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                        "--no-hosts", "--addn-hosts=" + (dir / "hosts").string(),
                        "--conf-file=/dev/null", "--pid-file=", "--user=root"});
  ASSERT_TRUE(dnsmasq.started()) << "dnsmasq could not be started";
  auto control = connect_blocking(client_io, port);
  auto relay = associate(control);
  // A query sent before dnsmasq listens gets no answer, so each try waits 500 ms, and 20 tries
  // allow about 10 seconds.
  std::optional<Bytes> reply;
  // dnsmasq needs a moment to bind; ask a few times.
  for (int i = 0; i < 20 && !reply; ++i) {
    reply = exchange(relay, concat({header(dns_port), dns_query("proxied.test")}), kDropWait);
  }
  ASSERT_TRUE(reply) << "no answer through the relay";
  // Skips the relay's 10-byte IPv4 header, leaving the plain DNS message.
  Bytes answer(reply->begin() + 10, reply->end());
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[0], 0x12);
  EXPECT_EQ(answer[7], 1);  // one answer
  // An A record ends with its four address bytes, and here it is the last thing in the message.
  EXPECT_EQ(Bytes(answer.end() - 4, answer.end()), bytes({10, 9, 8, 7}));
  std::filesystem::remove_all(dir);
}

TEST(SocksUdpCodec, HeaderAndReply) {
  using inbound::socks::parse_udp_request_header;
  // The header ends after the port, at 10, so the final 9 is payload.
  auto h = parse_udp_request_header(bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 9}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->target.to_string(), "127.0.0.1:53");
  EXPECT_EQ(h->header_len, 10u);
  EXPECT_EQ(parse_udp_request_header(bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 53})).error(),
            inbound::socks::UdpHeaderFault::Fragmented);
  EXPECT_EQ(parse_udp_request_header(bytes({0, 0, 0})).error(),
            inbound::socks::UdpHeaderFault::Invalid);
  // An empty domain name is still a readable header: type 3, length 0, port 53.
  auto empty_name = parse_udp_request_header(bytes({0, 0, 0, 3, 0, 0, 53}));
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->target, Address("", 53));

  auto mapped = inbound::socks::build_udp_reply(
      Address(SocketAddr(asio::ip::make_address("::ffff:10.1.2.3"), 53)), text_bytes("x"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, bytes({0, 0, 0, 1, 10, 1, 2, 3, 0, 53, 'x'}));
  EXPECT_EQ(inbound::socks::escape_bytes(bytes({'a', 0, '"', 0xff, '\n'})),
            "b\"a\\x00\\\"\\xff\\n\"");
  // A whole bad datagram is not written out: its first bytes and its size are.
  std::vector<std::uint8_t> big(2048, 0xfe);
  const auto line = inbound::socks::escape_bytes(big);
  // At most 64 bytes are shown, and each 0xfe takes four characters: 256, plus 3 for b and the
  // quotes and 24 for the size note, makes 283.
  EXPECT_LT(line.size(), 300u);
  EXPECT_TRUE(line.ends_with("\" ... (2048 bytes in all)")) << line;
}

}  // namespace
}  // namespace tarvonic
