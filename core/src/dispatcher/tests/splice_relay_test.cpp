#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/relay.hpp"
#include "outbound/direct/stream_adapter.hpp"
#include "statistic/mon_stream.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Adapter = outbound::direct::StreamAdapter<tcp::socket>;

// A stream that passes everything to the one beneath and notes which way each byte went: through
// its read and write, or moved past them in the kernel.
class Recording final : public outbound::ProxyStream {
 public:
  explicit Recording(outbound::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_->read(buf);
    if (n) read_bytes += *n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    auto n = co_await inner_->write(buf);
    if (n) written_bytes += *n;
    co_return n;
  }
  asio::awaitable<Result<void>> flush() override { return inner_->flush(); }
  asio::awaitable<Result<void>> shutdown() override { return inner_->shutdown(); }
  tcp::socket* plain_socket() override { return inner_->plain_socket(); }
  void moved(std::size_t received, std::size_t sent) override {
    moved_in += received;
    moved_out += sent;
    inner_->moved(received, sent);
  }

  // Read by the test's thread while the relay's thread counts.
  std::atomic<std::uint64_t> read_bytes = 0;
  std::atomic<std::uint64_t> written_bytes = 0;
  std::atomic<std::uint64_t> moved_in = 0;
  std::atomic<std::uint64_t> moved_out = 0;

 private:
  outbound::ProxyStreamPtr inner_;
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

std::string read_all(tcp::socket& s) {
  std::string got;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(chunk), ec);
    got.append(chunk.data(), n);
    if (ec) return got;
  }
}

// A client `a` whose connection the relay's left side accepted, and a server `b` that the
// relay's right side dialed; the relay's sides run on `io`, the test drives `a` and `b`.
class SpliceRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(acceptor.local_endpoint());
    tcp::socket l(io);
    acceptor.accept(l);
    tcp::socket r(io);
    r.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    left = std::make_unique<Recording>(std::make_unique<Adapter>(std::move(l)));
    auto mon = std::make_unique<statistic::MonProxyStream>(
        std::nullopt, SocketAddr(asio::ip::make_address("127.0.0.1"), 1),
        Address(SocketAddr(asio::ip::make_address("127.0.0.1"), 2)),
        std::make_unique<Adapter>(std::move(r)), totals);
    monitored = mon.get();
    right = std::make_unique<Recording>(std::move(mon));
  }
  void TearDown() override {
    io.stop();
    if (runner.joinable()) runner.join();
    ::signal(SIGPIPE, SIG_DFL);
  }

  // Starts the relay on its own thread; its result arrives in the future.
  std::future<Result<dispatcher::RelayCounts>> start(asio::cancellation_slot slot = {}) {
    auto done = std::make_shared<std::promise<Result<dispatcher::RelayCounts>>>();
    auto future = done->get_future();
    asio::co_spawn(io, dispatcher::relay(*left, *right),
                   asio::bind_cancellation_slot(
                       slot, [done](std::exception_ptr, Result<dispatcher::RelayCounts> r) {
                         done->set_value(std::move(r));
                       }));
    runner = std::thread([this] { io.run(); });
    return future;
  }

  asio::io_context io;
  // Keeps `io` running after the relay, for what the test posts to it then.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::socket a{io};
  tcp::socket b{io};
  std::shared_ptr<statistic::TrafficTotals> totals = std::make_shared<statistic::TrafficTotals>();
  std::unique_ptr<Recording> left;
  std::unique_ptr<Recording> right;
  statistic::MonProxyStream* monitored = nullptr;
  std::thread runner;
};

// Whether SIGPIPE is ignored: at its default a splice into a closed peer would end the process,
// so the bytes then go through buffers.
class SpliceRelayBulkTest : public SpliceRelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SpliceRelayBulkTest, BulkBothWaysArrivesWholeAndCountedWhicheverWayItMoved) {
  const bool spliced = GetParam();
  ::signal(SIGPIPE, spliced ? SIG_IGN : SIG_DFL);
  const std::string up = pattern((8u << 20) + 5, 1);
  const std::string down = pattern((3u << 20) + 11, 7);
  auto relayed = start();
  auto a_got = std::async(std::launch::async, [&] {
    asio::write(a, asio::buffer(up));
    a.shutdown(tcp::socket::shutdown_send);
    return read_all(a);
  });
  auto b_sent = std::async(std::launch::async, [&] {
    asio::write(b, asio::buffer(down));
    b.shutdown(tcp::socket::shutdown_send);
  });
  EXPECT_TRUE(read_all(b) == up);
  b_sent.get();
  EXPECT_TRUE(a_got.get() == down);
  ASSERT_EQ(relayed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto counts = relayed.get();
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->left_to_right, up.size());
  EXPECT_EQ(counts->right_to_left, down.size());
  // The outbound's session counts see every byte, however it moved.
  EXPECT_EQ(monitored->send_data(), up.size());
  EXPECT_EQ(monitored->recv_data(), down.size());
  EXPECT_EQ(left->read_bytes + left->moved_in, up.size());
  EXPECT_EQ(right->written_bytes + right->moved_out, up.size());
  EXPECT_EQ(right->read_bytes + right->moved_in, down.size());
  EXPECT_EQ(left->written_bytes + left->moved_out, down.size());
  EXPECT_EQ(left->moved_in > 0, spliced);
  EXPECT_EQ(right->moved_in > 0, spliced);
}

INSTANTIATE_TEST_SUITE_P(SigpipeIgnoredOrDefault, SpliceRelayBulkTest, ::testing::Bool());

TEST_F(SpliceRelayTest, SmallExchangesKeepTheBuffer) {
  ::signal(SIGPIPE, SIG_IGN);
  auto relayed = start();
  for (int i = 0; i < 20; ++i) {
    const std::string ask = "ask " + std::to_string(i);
    asio::write(a, asio::buffer(ask));
    std::string got(ask.size(), '\0');
    asio::read(b, asio::buffer(got));
    EXPECT_EQ(got, ask);
    asio::write(b, asio::buffer(got));
    asio::read(a, asio::buffer(got));
    EXPECT_EQ(got, ask);
  }
  a.shutdown(tcp::socket::shutdown_send);
  b.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(relayed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(relayed.get());
  EXPECT_EQ(left->moved_in + right->moved_in, 0u);
}

TEST_F(SpliceRelayTest, CancellationMidSpliceEndsTheRelayWithEveryDeliveredByteCounted) {
  ::signal(SIGPIPE, SIG_IGN);
  asio::cancellation_signal cancel;
  auto relayed = start(cancel.slot());
  std::atomic<bool> stop{false};
  // The client never stops sending until the relay is gone.
  auto writer = std::async(std::launch::async, [&] {
    const std::string block = pattern(256 * 1024, 3);
    boost::system::error_code ec;
    while (!stop && !ec) asio::write(a, asio::buffer(block), ec);
  });
  std::string got;
  std::vector<char> chunk(64 * 1024);
  while (got.size() < (4u << 20)) {
    const std::size_t n = b.read_some(asio::buffer(chunk));
    got.append(chunk.data(), n);
  }
  ASSERT_GT(right->moved_out, 0u) << "the bulk did not move in the kernel";
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(relayed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto counts = relayed.get();
  EXPECT_FALSE(counts);
  // The relay's sockets close; what the server still reads is what was written before.
  std::promise<std::uint64_t> closed;
  asio::post(io, [&] {
    const std::uint64_t sent = monitored->send_data();
    left.reset();
    right.reset();
    closed.set_value(sent);
  });
  const std::uint64_t sent = closed.get_future().get();
  got += read_all(b);
  // The client's writes fail once the relay's side of its connection is gone.
  stop = true;
  writer.get();
  EXPECT_EQ(sent, got.size());
  const std::string block = pattern(256 * 1024, 3);
  bool intact = true;
  for (std::size_t i = 0; i < got.size() && intact; ++i) intact = got[i] == block[i % block.size()];
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace tarvonic
