// The control connection: request and keepalive bytes, the reply's conversion into session data,
// and one connection from start to finish against a relay in the test's process.
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "session_manager_test_support.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojanx {
namespace {

namespace ts = tarvonic::testing::smux;
namespace tsess = tarvonic::testing::session;
using tarvonic::testing::tx::hex;

// The two bytes after the five-byte tag give the length of the rest: 001F is 31, the sum of the
// groups 4, 2, 2, 14 and 9. An empty version adds no field, while "1.0" adds five bytes and makes
// the length 0024, or 36.
TEST(SessionManagerControl, RequestFrameHasTheFieldsInOrder) {
  auto frame = encode_trojanx_frame(control_request_params("ab", ""));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, hex("666F6C6976001F 0A026162 1043 1803 220C434F4E54524F4C5F434F4E4E"
                        "DA0106302E352E3131"));
  auto versioned = encode_trojanx_frame(control_request_params("ab", "1.0"));
  ASSERT_TRUE(versioned);
  EXPECT_EQ(*versioned, hex("666F6C69760024 0A026162 1043 1803 220C434F4E54524F4C5F434F4E4E"
                            "6203312E30 DA0106302E352E3131"));
}

// The request takes the stored round trip by reference and empties it, so a value goes out once
// and the following request is the bare 0000.
TEST(SessionManagerControl, KeepaliveCarriesTheLastRoundTripOnce) {
  std::optional<std::chrono::nanoseconds> rtt;
  EXPECT_EQ(keepalive_request(rtt), hex("0000"));
  // 42.9 ms is cut to whole milliseconds, 42 or 2A. The leading 0003 counts the three bytes after
  // it.
  rtt = std::chrono::milliseconds(42) + std::chrono::microseconds(900);
  EXPECT_EQ(keepalive_request(rtt), hex("0003A0012A"));
  EXPECT_FALSE(rtt.has_value());
  EXPECT_EQ(keepalive_request(rtt), hex("0000"));
  // 2000 ms no longer fits in seven bits: 2000 = 15 * 128 + 80 gives the two bytes D0 0F, so the
  // length grows to 4.
  rtt = std::chrono::seconds(2);
  EXPECT_EQ(keepalive_request(rtt), hex("0004A001D00F"));
}

TEST(SessionManagerControl, ReplyBecomesSessionData) {
  TrojanxParams reply;
  reply.address = hex("0A00000509");
  // Exceeds 16 bits and wraps: 70000 - 65536 = 4464, the port expected below.
  reply.port = 70000;
  // Read with the highest byte first, so 00000100 is 256.
  reply.session_id = hex("00000100");
  reply.routes = {{"line_1", 2}, {"smart_3", 9}};
  reply.private_key = hex("0102");
  auto data = session_data_from_reply(reply);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(to_string(data->udp_server_addr), "10.0.0.5:4464");
  EXPECT_EQ(data->session_id, 256u);
  EXPECT_EQ(data->routes, reply.routes);
  EXPECT_EQ(data->private_key, hex("0102"));
}

// Each case spoils one field and leaves the other usable. The address needs at least four bytes,
// as the five-byte one above passes, whereas the session id must have exactly four: both three and
// five fail.
TEST(SessionManagerControl, MalformedRepliesAreInvalidData) {
  struct Case {
    const char* name;
    Bytes address;
    Bytes session_id;
  };
  for (const auto& c : {Case{"no address", {}, hex("00000001")},
                        Case{"short address", hex("0A0000"), hex("00000001")},
                        Case{"no session id", hex("0A000005"), {}},
                        Case{"3-byte session id", hex("0A000005"), hex("000001")},
                        Case{"5-byte session id", hex("0A000005"), hex("0000000001")}}) {
    // Names the failing case, since the assertions are shared by all of them.
    SCOPED_TRACE(c.name);
    TrojanxParams reply;
    reply.address = c.address;
    reply.session_id = c.session_id;
    auto data = session_data_from_reply(reply);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().kind(), ErrorKind::InvalidData);
  }
  EXPECT_FALSE(session_data_from_reply(TrojanxParams{})) << "an empty reply has no address";
}

// The second route name holds a quote to show the escaping. The whole text is compared, so a key
// byte in the output would fail the test.
TEST(SessionManagerControl, DebugNotationHidesTheKey) {
  SessionData d{7,
                SocketAddr(boost::asio::ip::make_address("203.0.113.5"), 5000),
                {{"line_1", 2}, {"q\"", 3}},
                Bytes(32, 0xee)};
  EXPECT_EQ(to_debug_string(d),
            "SessionData { session_id: 7, udp_server_addr: 203.0.113.5:5000, routes: "
            "{\"line_1\": 2, \"q\\\"\": 3}, private_key: <32 bytes> }");
}

// Makes one connection to a relay in this process and hands the test its result. The relay is
// declared after the I/O threads and the certificate because its constructor uses both.
class ControlConnect : public ::testing::Test {
 protected:
  // Through a TLS client that trusts the relay's certificate unless the test gives another.
  Result<ControlSession> connect(std::shared_ptr<const app::SessionServer> server,
                                 std::optional<ControlTlsConfig> config = std::nullopt) {
    if (!config) config = tsess::trusting(cert_);
    // The coroutine captures nothing and takes its arguments by value, so they and the local
    // `dial` live in its frame while connect_control() refers to them.
    auto op = [](ControlTlsConfig config, std::shared_ptr<const app::SessionServer> server,
                 std::shared_ptr<Context> ctx) -> ts::asio::awaitable<Result<ControlSession>> {
      DialOptions dial;
      co_return co_await connect_control(config, ctx, dial, *server, std::chrono::seconds(3600),
                                         std::chrono::steady_clock::now);
    };
    return ts::run_sync(io_, op(*config, std::move(server), std::make_shared<Context>()));
  }
  // Stops the I/O before the members are destroyed, because the relay's coroutines refer to the
  // relay.
  void TearDown() override { io_.stop(); }

  ts::IoThreads io_;
  ts::TempDir dir_;
  ts::CertFiles cert_ = ts::write_cert(dir_.path());
  tsess::ControlRelay relay_{io_, cert_};
};

// The relay's default reply carries session id 7 and UDP port 5000, which must turn up in both the
// data and the connection record.
TEST_F(ControlConnect, SendsTheRequestAndBuildsTheRecords) {
  auto made = connect(tsess::session_server(relay_.port(), "relay.test", "1.0"));
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(made->data.session_id, 7u);
  EXPECT_EQ(to_string(made->data.udp_server_addr), "127.0.0.1:5000");
  EXPECT_EQ(made->connection.session_id, 7u);
  EXPECT_EQ(made->connection.lifetime, std::chrono::seconds(3600));
  EXPECT_FALSE(made->connection.last_rtt);
  // The relay records a request before it replies, so these checks need no waiting once connect()
  // has returned.
  ASSERT_EQ(relay_.accepted(), 1);
  EXPECT_EQ(relay_.connections()[0].request,
            *encode_trojanx_frame(control_request_params("pw", "1.0")));
}

TEST_F(ControlConnect, FailuresEndTheAttemptAndCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string text;
  };
  // Starts from a valid reply, so the missing address is the one thing wrong with it.
  TrojanxParams no_addr = tsess::control_reply(1);
  no_addr.address.clear();
  // The wrong tag fails in the header. A length of 0000 is a well-formed frame without fields and
  // fails later, when it is turned into session data. The cut-short frame announces 0010, or 16
  // bytes, and delivers one.
  const Case cases[] = {
      {"wrong tag", hex("666F6C6978000000"), "invalid trojanx header"},
      {"empty params", hex("666F6C69760000"),
       "control reply: udp server address of 0 bytes, want 4"},
      {"no address", tsess::frame_of(no_addr),
       "control reply: udp server address of 0 bytes, want 4"},
      {"cut short", hex("666F6C69760010 0A"), ""},
  };
  // Without the close, the client would wait for the 15 missing bytes of the cut-short frame
  // instead of reaching the end of the stream.
  relay_.set_close_after_reply(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.set_reply(c.reply);
    auto made = connect(tsess::session_server(relay_.port()));
    ASSERT_FALSE(made);
    // An empty text marks a case where the failure counts but its wording isn't checked.
    if (!c.text.empty()) {
      EXPECT_EQ(made.error().text(), c.text);
    }
    EXPECT_TRUE(ts::eventually([&] { return relay_.open() == 0; }));
  }
}

// The registration carries the password: a relay whose certificate the roots don't vouch for
// gets no request, whatever the proxy entry's skip_cert_verify said.
TEST_F(ControlConnect, AnUncheckedCertificateGetsNoRequest) {
  // Built without the test's roots, so the relay's own certificate has nothing to vouch for it.
  auto builtin = make_control_tls_config();
  ASSERT_TRUE(builtin);
  auto made = connect(tsess::session_server(relay_.port()), *builtin);
  ASSERT_FALSE(made);
  // open() is also zero before the relay has accepted anything, so the condition includes the
  // accepted count.
  ASSERT_TRUE(ts::eventually([&] { return relay_.accepted() == 1 && relay_.open() == 0; }));
  // The relay fills in the request after a finished handshake and a complete read; empty means
  // that it got no whole request.
  EXPECT_TRUE(relay_.connections()[0].request.empty());
}

// The name is rejected after the TCP connection is made, which is why the relay still counts one
// accepted connection.
TEST_F(ControlConnect, UnusableServerNameFailsBeforeAnyTlsByte) {
  auto made = connect(tsess::session_server(relay_.port(), "not a name!"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::InvalidInput);
  ASSERT_TRUE(ts::eventually([&] { return relay_.accepted() == 1 && relay_.open() == 0; }));
  EXPECT_TRUE(relay_.connections()[0].request.empty());
}

}  // namespace
}  // namespace tarvonic::outbound::trojanx
