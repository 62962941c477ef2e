/*
 * Tests the counting stream and socket wrappers, their log texts and the duration format. One
 * stream test runs over real loopback TCP with a log capture around it, while the others use fakes
 * that fail or serve queued datagrams. The expected totals are worked out by hand from the sizes
 * sent. The count of open streams is process-wide, so tests compare it with a value read
 * beforehand rather than with zero.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <regex>

#include "router_test_support.hpp"
#include "statistic/elapsed.hpp"
#include "statistic/mon_socket.hpp"
#include "statistic/mon_stream.hpp"

namespace tarvonic::statistic {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::run_bounded;
using testing::sock;

// Makes each operation return its error code as a value beside the byte count instead of throwing,
// so a loop can end on end-of-file.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// An Asio TCP socket behind the outbound stream interface.
class TcpStream final : public outbound::ProxyStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  outbound::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    // End-of-file is turned into a successful read of 0 bytes, which the relay loop below takes as
    // its stop signal.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }
  outbound::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()), kAwait);
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }
  outbound::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  outbound::awaitable<Result<void>> shutdown() override {
    boost::system::error_code ec;
    // Only the sending direction is closed. The peer sees end-of-file, yet its answer can still be
    // read here.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(Error::from_code(ec));
    co_return Result<void>{};
  }

 private:
  tcp::socket socket_;
};

// A stream whose every operation fails.
class BrokenStream final : public outbound::ProxyStream {
 public:
  // Read and write fail with different kinds, so a test can tell which error was passed through.
  outbound::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return fail(ErrorKind::ConnectionReset, "reset");
  }
  outbound::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t>) override {
    co_return fail(ErrorKind::BrokenPipe, "broken pipe");
  }
  outbound::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  outbound::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
};

// A view without a copy; the text must outlive it. The literals used below do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Figures copied out of the stream before it is destroyed, so the test can check them afterwards.
struct Relay {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::string echoed;
  std::uint64_t count_alive = 0;
};

// The client side through a MonProxyStream, a plain peer on loopback that answers and closes.
asio::awaitable<Relay> relay_over_loopback(std::shared_ptr<TrafficTotals> totals,
                                           const Session& session) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which local_endpoint then reports to the connecting
  // side.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  // Connecting before accepting works in one coroutine because the listening socket queues the
  // connection.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);

  Relay out;
  {
    // The inner block ends the stream's life before the coroutine returns, so its drop line and
    // the lowered count are there when the test looks. The totals pointer is copied here and given
    // up with the stream.
    MonProxyStream stream(session.session_id, session.source, session.destination,
                          std::make_unique<TcpStream>(std::move(client)), totals);
    out.count_alive = open_tcp_streams();
    auto wrote = co_await outbound::write_all(stream, bytes("hello, peer"));  // 11 bytes up
    EXPECT_TRUE(wrote);
    // Without this the peer's reading loop would never see end-of-file, and both sides would wait.
    auto shut = co_await stream.shutdown();
    EXPECT_TRUE(shut);

    std::string got(64, '\0');
    std::size_t have = 0;
    while (true) {
      // TCP may split the text, so each read continues where the last one stopped. The 64 bytes
      // leave ample room for the 11 expected; a full buffer would make the next read ask for 0
      // bytes.
      auto [ec, n] =
          co_await peer.async_read_some(asio::buffer(got.data() + have, 64 - have), kAwait);
      if (ec) break;
      have += n;
    }
    EXPECT_EQ(got.substr(0, have), "hello, peer");
    // The string is a temporary, which lives until the whole co_await expression ends, so the
    // buffer stays valid during the write.
    co_await asio::async_write(peer, asio::buffer(std::string(1000, 'x') + "tail"),
                               asio::use_awaitable);  // 1004 bytes down
    peer.shutdown(tcp::socket::shutdown_send);

    // Smaller than the answer on purpose of counting: 1004 bytes need at least four reads of 256,
    // so the total must add up over several calls.
    std::vector<std::uint8_t> buf(256);
    while (true) {
      auto n = co_await stream.read(buf);
      EXPECT_TRUE(n);
      // Stops on failure as well as at the end, because the expectation above records an error
      // without leaving the loop.
      if (!n || *n == 0) break;
      out.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out.sent = stream.send_data();
    out.received = stream.recv_data();
  }
  co_return out;
}

// Follows 11 bytes up and 1004 bytes down through the session's counts, the shared totals and the
// two log lines.
TEST(MonProxyStreamTest, CountsBytesBothWaysOverLoopback) {
  auto totals = std::make_shared<TrafficTotals>();
  // A start value of 100 shows that the wrapper adds to the total: 100 + 11 gives 111.
  totals->upload = 100;  // other sessions' traffic stays in the totals
  Session session = Session::new_tcp(sock("127.0.0.1", 5555), Address("example.com", 443), "TUN");
  const std::uint64_t before = open_tcp_streams();

  testing::in_log_child("warn,tarvonic=debug", [&](testing::LogCapture& log) {
    Relay r = run_bounded(relay_over_loopback(totals, session));
    EXPECT_EQ(r.sent, 11u);
    EXPECT_EQ(r.received, 1004u);
    EXPECT_EQ(r.echoed.size(), 1004u);
    EXPECT_EQ(totals->upload, 111u);
    EXPECT_EQ(totals->download, 1004u);
    EXPECT_EQ(r.count_alive, before + 1);
    EXPECT_EQ(open_tcp_streams(), before);
    // Back to one owner: the stream and the coroutine's parameter have let go of their copies.
    EXPECT_EQ(totals.use_count(), 1);

    auto lines = log.messages(kMonStreamTarget);
    // Exactly the init and drop lines; reads and writes log nothing in this wrapper.
    ASSERT_EQ(lines.size(), 2u);
    const std::string id = session.id_text();
    EXPECT_EQ(lines[0], fmt::format("DEBUG MonProxyStream init session_id:{} "
                                    "127.0.0.1:5555->example.com:443 tcp count: {}",
                                    id, before + 1));
    // The lifetime varies between runs, so it is matched by shape only. Group 1 is the id, 2 the
    // fraction, 3 the unit and 4 the count.
    static const std::regex kDrop(
        R"(DEBUG MonProxyStream drop session_id:(\S+) 127\.0\.0\.1:5555->example\.com:443 )"
        R"(after \d+(\.\d+)?(s|ms|µs|ns) send_data: 11 bytes recv_data: 1004 bytes, )"
        R"(tcp count: (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, kDrop)) << lines[1];
    EXPECT_EQ(m[1], id);
    // The drop line is printed after the count is lowered, so it shows the earlier value and not
    // one more.
    EXPECT_EQ(m[4], std::to_string(before));
  });
}

// Two streams are ended at different times, one by reset and one by leaving the block, to show
// that each lowers the count once.
TEST(MonProxyStreamTest, FailuresCountNothingAndCountsFollowLife) {
  auto totals = std::make_shared<TrafficTotals>();
  const std::uint64_t before = open_tcp_streams();
  Session s = Session::new_tcp(sock("127.0.0.1", 1), Address(sock("10.0.0.1", 80)), "SOCKS5");
  {
    auto first = std::make_unique<MonProxyStream>(s.session_id, s.source, s.destination,
                                                  std::make_unique<BrokenStream>(), totals);
    auto second = std::make_unique<MonProxyStream>(s.session_id, s.source, s.destination,
                                                   std::make_unique<BrokenStream>(), totals);
    EXPECT_EQ(open_tcp_streams(), before + 2);
    std::uint8_t buf[8];
    auto w = run_bounded(first->write(bytes("abc")));
    ASSERT_FALSE(w);
    // The inner stream's error must come out unchanged, both its text here and its kind for the
    // read below.
    EXPECT_EQ(w.error().text(), "broken pipe");
    auto rd = run_bounded(first->read(buf));
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().kind(), ErrorKind::ConnectionReset);
    EXPECT_EQ(first->send_data(), 0u);
    EXPECT_EQ(first->recv_data(), 0u);
    // Destroys the first stream while the second is still alive, so the count must fall by one and
    // not to its start value.
    first.reset();
    EXPECT_EQ(open_tcp_streams(), before + 1);
  }
  EXPECT_EQ(open_tcp_streams(), before);
  // Failed operations must leave the shared totals alone as well as the session's own counts.
  EXPECT_EQ(totals->upload, 0u);
  EXPECT_EQ(totals->download, 0u);
}

TEST(MonLinesTest, Texts) {
  SessionId id{};
  // Gives each byte two equal hex digits: 0 gives 00, 1 gives 11, and 15 gives 240 + 15 = 255, or
  // ff. A swapped or missing byte would be easy to see in the text.
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(0x10 * (i % 16) + i);
  const std::string id_text = to_string(id);
  const SocketAddr src = sock("127.0.0.1", 5555);
  const Address dst("example.com", 443);
  EXPECT_EQ(stream_init_line(id, src, dst, 2), "MonProxyStream init session_id:" + id_text +
                                                   " 127.0.0.1:5555->example.com:443 tcp "
                                                   "count: 2");
  EXPECT_EQ(stream_drop_line(id, src, dst, std::chrono::microseconds(1500), 11, 1004, 0),
            "MonProxyStream drop session_id:" + id_text +
                " 127.0.0.1:5555->example.com:443 after 1.5ms send_data: 11 bytes recv_data: "
                "1004 bytes, tcp count: 0");
  // An IPv6 source puts brackets into the line, so the port stays distinct from the address.
  const SocketAddr src6 = sock("::1", 9);
  const Address target(sock("8.8.8.8", 53));
  EXPECT_EQ(socket_init_line(id, src6, target),
            "MonProxySocket init session_id:" + id_text + " [::1]:9->8.8.8.8:53");
  EXPECT_EQ(socket_send_line(src6, target, 42),
            "MonProxySocket send [::1]:9->8.8.8.8:53 data: 42 bytes");
  EXPECT_EQ(socket_recv_line(target, 7), "MonProxySocket recv_from 8.8.8.8:53 data:7");
  // A direction without traffic is still printed, as 0 bytes.
  EXPECT_EQ(socket_drop_line(id, src6, target, std::chrono::seconds(2), 0, 7),
            "MonProxySocket drop session_id:" + id_text +
                " [::1]:9->8.8.8.8:53 after 2s send_data: 0 bytes recv_data: 7 bytes");
}

TEST(ElapsedTest, LargestUnitWithExactFraction) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The cases sit around the unit changes: 999 ns stays in ns, and one nanosecond above a second
  // needs all nine digits. An hour prints as 3600s because seconds are the largest unit, and a
  // negative value becomes 0ns.
  const Case cases[] = {
      {nanoseconds(0), "0ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(17'000), "17\u00b5s"},
      {nanoseconds(17'001), "17.001\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(340'012'000), "340.012ms"},
      {milliseconds(2500), "2.5s"},
      {seconds(2), "2s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {hours(1), "3600s"},
      {nanoseconds(-5), "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.d), c.text) << c.d.count();
}

// Datagram halves of the test's own: a queue of datagrams to receive, sends that may fail.
struct FakeDatagram {
  struct Recv final : outbound::OutboundDatagramRecvHalf {
    std::deque<std::pair<std::string, Address>> queue;
    outbound::awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
        std::span<std::uint8_t> buf) override {
      // An empty queue fails at once instead of waiting, so a test that reads too often ends with
      // an error and does not hang.
      if (queue.empty()) co_return fail(ErrorKind::ConnectionReset, "closed");
      // The pair is copied out, so data and from remain valid after the front entry is removed.
      auto [data, from] = queue.front();
      queue.pop_front();
      // A datagram longer than the buffer is cut and its rest is lost, since the entry has already
      // left the queue.
      std::size_t n = std::min(data.size(), buf.size());
      std::copy_n(data.begin(), n, buf.begin());
      co_return std::pair<std::size_t, Address>{n, from};
    }
  };
  struct Send final : outbound::OutboundDatagramSendHalf {
    bool fail_sends = false;
    int closes = 0;
    outbound::awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                     const Address&) override {
      // Fails before reporting any size, so the wrapper has nothing to count.
      if (fail_sends) co_return fail(Error::from_errno(ENOBUFS));
      co_return buf.size();
    }
    outbound::awaitable<Result<void>> close() override {
      ++closes;
      co_return Result<void>{};
    }
  };
};

// Sends and receives with both success and failure, then checks that only the successful bytes
// were counted.
TEST(MonProxySocketTest, CountsPayloadAndPassesErrorsThrough) {
  auto totals = std::make_shared<TrafficTotals>();
  Session s = Session::new_udp(sock("127.0.0.1", 6000), Address(sock("8.8.8.8", 53)), "TUN");
  auto recv = std::make_unique<FakeDatagram::Recv>();
  recv->queue.push_back({"0123456789", Address(sock("8.8.8.8", 53))});
  // Longer than the 64-byte buffer used below, and from a named sender, so both cutting and domain
  // addresses are covered.
  recv->queue.push_back({std::string(100, 'z'), Address("named.test", 53)});
  auto send = std::make_unique<FakeDatagram::Send>();
  // Ownership moves into the socket below. This plain pointer stays usable because the object
  // itself does not move and the socket lives to the end of the test.
  auto* send_view = send.get();

  MonProxySocket socket(s.session_id, outbound::DatagramHalves{std::move(recv), std::move(send)},
                        totals, s.source, s.destination);
  EXPECT_EQ(run_bounded(socket.send_to(bytes("query"), s.destination)).value(), 5u);
  std::vector<std::uint8_t> buf(64);
  auto first = run_bounded(socket.recv_from(buf));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 10u);
  // Reports 64 of the 100 queued bytes, and the wrapper must count those 64.
  auto second = run_bounded(socket.recv_from(buf));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 64u);  // cut to the buffer
  EXPECT_EQ(second->second, Address("named.test", 53));
  // Both datagrams are gone, so this third call returns the queue's error and adds nothing.
  EXPECT_FALSE(run_bounded(socket.recv_from(buf)));

  // Switched on only after one send has succeeded, so the count has to stay at 5 and not merely at
  // 0.
  send_view->fail_sends = true;
  auto failed = run_bounded(socket.send_to(bytes("again"), s.destination));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), std::strerror(ENOBUFS));
  EXPECT_TRUE(run_bounded(socket.close()));
  // The wrapper must pass close on to the sending half once.
  EXPECT_EQ(send_view->closes, 1);

  EXPECT_EQ(socket.send_data(), 5u);
  // 10 bytes from the first datagram and 64 from the cut second one.
  EXPECT_EQ(socket.recv_data(), 74u);
  EXPECT_EQ(totals->upload, 5u);
  EXPECT_EQ(totals->download, 74u);
}

}  // namespace
}  // namespace tarvonic::statistic
