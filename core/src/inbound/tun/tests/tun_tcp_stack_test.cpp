// The user-space stack and its thread, driven with hand-made frames: connections to foreign
// addresses, the stream's halves, repeated SYNs, ICMP and IPv6, and the end of the thread.
#include "inbound/tun/tcp/tun_tcp_stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <thread>

#include "inbound/tun/tcp/tun_tcp_stream.hpp"
#include "tun_test_support.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using inbound::tun::tcp::FlowBuffers;
using inbound::tun::tcp::HalfState;
using inbound::tun::tcp::NewTcpFlow;
using inbound::tun::tcp::TcpSocketConfig;
using inbound::tun::tcp::TunTcpStack;
using inbound::tun::tcp::TunTcpStream;
using testing::bytes;
using testing::ep;
using testing::next_tcp;
using testing::tcp_frame;

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kFin = 0x01, kRst = 0x04, kPsh = 0x08;

class TunTcpStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TunTcpStack::start(1500, io_.get_executor());
    ASSERT_TRUE(s) << s.error().text();
    stack_ = std::move(*s);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    stack_.reset();
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("stream op hung");
    return f.get();
  }

  // A registered flow and the stream over it, as the frame handler makes them for a SYN.
  std::unique_ptr<TunTcpStream> open(const SocketAddr& client, const SocketAddr& target,
                                     std::uint32_t isn,
                                     std::shared_ptr<FlowBuffers>* keep = nullptr,
                                     std::size_t recv = 65536, std::size_t send = 32768) {
    auto buffers = std::make_shared<FlowBuffers>(io_.get_executor(), send, recv);
    if (keep) *keep = buffers;
    TcpSocketConfig cfg{client, target, recv, send, std::nullopt, 30s};
    stack_->register_flow(NewTcpFlow{cfg, tcp_frame(client, target, isn, 0, kSyn), buffers});
    return std::make_unique<TunTcpStream>(buffers, stack_->waker());
  }

  // A flow with a short inactivity limit whose client closes its window in the handshake.
  std::unique_ptr<TunTcpStream> open_zero_window(const SocketAddr& client, const SocketAddr& target,
                                                 std::uint32_t isn, std::chrono::milliseconds limit,
                                                 std::uint32_t* iss) {
    auto buffers = std::make_shared<FlowBuffers>(io_.get_executor(), 32768, 65536);
    TcpSocketConfig cfg{client, target, 65536, 32768, std::nullopt, limit};
    stack_->register_flow(NewTcpFlow{cfg, tcp_frame(client, target, isn, 0, kSyn), buffers});
    auto synack = next_tcp(stack_->device_send_queue());
    EXPECT_TRUE(synack);
    if (!synack) return nullptr;
    *iss = synack->seq;
    EXPECT_TRUE(
        stack_->push_frame(tcp_frame(client, target, isn + 1, synack->seq + 1, kAck, {}, 0)));
    return std::make_unique<TunTcpStream>(buffers, stack_->waker());
  }

  // The three-way handshake; returns the stack's initial sequence number.
  std::uint32_t handshake(const SocketAddr& client, const SocketAddr& target, std::uint32_t isn) {
    auto synack = next_tcp(stack_->device_send_queue());
    EXPECT_TRUE(synack);
    if (!synack) return 0;
    EXPECT_EQ(synack->flags, kSyn | kAck);
    EXPECT_EQ(synack->src, target);
    EXPECT_EQ(synack->dst, client);
    EXPECT_EQ(synack->ack, isn + 1);
    EXPECT_TRUE(stack_->push_frame(tcp_frame(client, target, isn + 1, synack->seq + 1, kAck)));
    return synack->seq;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::unique_ptr<TunTcpStack> stack_;
  std::thread runner_;
};

asio::awaitable<Result<std::string>> read_some(TunTcpStream& s) {
  std::vector<std::uint8_t> buf(4096);
  auto n = co_await s.read(buf);
  if (!n) co_return std::unexpected(n.error());
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

asio::awaitable<Result<std::size_t>> write_text(TunTcpStream& s, std::string text) {
  co_return co_await s.write(bytes(text));
}

TEST_F(TunTcpStackTest, ForeignDestinationConversationAndOrderlyClose) {
  auto client = ep("10.1.2.3", 40000), target = ep("93.184.216.34", 443);
  auto stream = open(client, target, 1000);
  std::uint32_t iss = handshake(client, target, 1000);

  ASSERT_TRUE(
      stack_->push_frame(tcp_frame(client, target, 1001, iss + 1, kAck | kPsh, bytes("hello"))));
  auto got = run(read_some(*stream));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");

  auto wrote = run(write_text(*stream, "world"));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 5u);
  std::optional<testing::TcpSeen> seg;
  for (int i = 0; i < 5 && (!seg || seg->data.empty()); ++i)
    seg = next_tcp(stack_->device_send_queue());
  ASSERT_TRUE(seg);
  EXPECT_EQ(std::string(seg->data.begin(), seg->data.end()), "world");
  EXPECT_EQ(seg->seq, iss + 1);

  // The client finishes: the reader sees the end once the bytes are read.
  ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 1006, iss + 6, kAck | kFin)));
  auto eof = run(read_some(*stream));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, "");

  // Our shutdown sends the FIN and completes once the connection has ended.
  auto shut = asio::co_spawn(io_, stream->shutdown(), asio::use_future);
  std::optional<testing::TcpSeen> fin;
  for (int i = 0; i < 5 && (!fin || !(fin->flags & kFin)); ++i) {
    fin = next_tcp(stack_->device_send_queue());
  }
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->flags & kFin);
  EXPECT_EQ(fin->seq, iss + 6);
  ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 1007, iss + 7, kAck)));
  ASSERT_EQ(shut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shut.get());
  auto after = run(write_text(*stream, "late"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::BrokenPipe);
}

TEST_F(TunTcpStackTest, RepeatedSynIsAnsweredByTheSameConnection) {
  auto client = ep("10.1.2.3", 40001), target = ep("1.1.1.1", 80);
  auto stream = open(client, target, 5000);
  auto first = next_tcp(stack_->device_send_queue());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->flags, kSyn | kAck);
  // The retransmission rides the registration queue without buffers of its own.
  TcpSocketConfig cfg{client, target, 65536, 32768, std::nullopt, 30s};
  stack_->register_flow(NewTcpFlow{cfg, tcp_frame(client, target, 5000, 0, kSyn), nullptr});
  auto again = next_tcp(stack_->device_send_queue());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->flags, kSyn | kAck);
  EXPECT_EQ(again->seq, first->seq);
  // The connection completes on the one socket.
  ASSERT_TRUE(
      stack_->push_frame(tcp_frame(client, target, 5001, first->seq + 1, kAck | kPsh, bytes("x"))));
  auto got = run(read_some(*stream));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
}

TEST_F(TunTcpStackTest, ResetEndsBothHalves) {
  auto client = ep("10.1.2.3", 40002), target = ep("8.8.4.4", 853);
  std::shared_ptr<FlowBuffers> buffers;
  auto stream = open(client, target, 7000, &buffers);
  std::uint32_t iss = handshake(client, target, 7000);
  ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 7001, iss + 1, kRst)));
  auto eof = run(read_some(*stream));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, "");
  auto w = run(write_text(*stream, "gone"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::BrokenPipe);
  std::lock_guard lock(buffers->lock);
  EXPECT_EQ(buffers->send_half, HalfState::Closed);
  EXPECT_EQ(buffers->recv_half, HalfState::Closed);
}

TEST_F(TunTcpStackTest, FirstFrameNotTakenGivesEndOfStream) {
  auto client = ep("10.1.2.3", 40003), target = ep("9.9.9.9", 443);
  auto buffers = std::make_shared<FlowBuffers>(io_.get_executor(), 32768, 65536);
  auto syn = tcp_frame(client, target, 1, 0, kSyn);
  syn.back() ^= 0xff;  // checksum broken: the stack drops it
  TcpSocketConfig cfg{client, target, 65536, 32768, std::nullopt, 30s};
  stack_->register_flow(NewTcpFlow{cfg, syn, buffers});
  auto stream = std::make_unique<TunTcpStream>(buffers, stack_->waker());
  auto eof = run(read_some(*stream));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, "");
  stream.reset();
  // Released, the socket closes: both halves end without anything sent.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    {
      std::lock_guard lock(buffers->lock);
      if (buffers->send_half == HalfState::Closed) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(next_tcp(stack_->device_send_queue(), 100ms));
}

TEST_F(TunTcpStackTest, BytesWrittenBeforeShutdownGoFirstThenFin) {
  auto client = ep("10.1.2.3", 40004), target = ep("5.6.7.8", 22);
  auto stream = open(client, target, 100);
  std::uint32_t iss = handshake(client, target, 100);
  std::string big(20000, 'z');
  std::size_t written = 0;
  while (written < big.size()) {
    auto n = run(write_text(*stream, big.substr(written)));
    ASSERT_TRUE(n);
    written += *n;
  }
  stream.reset();  // released without a shutdown: the data still goes, then the FIN
  std::size_t seen = 0;
  bool fin = false;
  std::uint32_t next = iss + 1;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fin && std::chrono::steady_clock::now() < deadline) {
    auto seg = next_tcp(stack_->device_send_queue(), 1s);
    if (!seg) continue;
    if (seg->seq == next) {
      seen += seg->data.size();
      next += static_cast<std::uint32_t>(seg->data.size());
      if (seg->flags & kFin) fin = true;
      ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 101, next + (fin ? 1 : 0), kAck)));
    }
  }
  EXPECT_EQ(seen, big.size());
  EXPECT_TRUE(fin);
}

TEST_F(TunTcpStackTest, EchoRequestToAnyAddressIsAnswered) {
  auto client = ep("10.1.2.3", 0), target = ep("1.0.0.1", 0);
  ASSERT_TRUE(stack_->push_frame(testing::icmp_echo(client, target, 0x1234, 7)));
  auto reply = testing::next_packet(stack_->device_send_queue());
  ASSERT_TRUE(reply);
  auto ip = inbound::tun::IpPacket::parse(*reply);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->protocol(), inbound::tun::kProtoIcmp);
  EXPECT_EQ(ip->src_addr(), target.address());
  EXPECT_EQ(ip->dst_addr(), client.address());
  EXPECT_EQ(ip->payload()[0], 0);  // echo reply
  EXPECT_EQ(testing::get16(ip->payload(), 4), 0x1234);
}

TEST_F(TunTcpStackTest, Ipv6ConnectionToForeignAddress) {
  auto client = ep("fd00::2", 50000), target = ep("2001:db8::80", 80);
  auto stream = open(client, target, 42);
  std::uint32_t iss = handshake(client, target, 42);
  ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 43, iss + 1, kAck | kPsh, bytes("v6"))));
  auto got = run(read_some(*stream));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "v6");
}

// lwIP's timers run on its own thread: an idle flow's delayed acknowledgement and retransmission go
// out with no further frame and no wake-up of the stack thread.
TEST_F(TunTcpStackTest, TimersOfAnIdleFlowRunOnTime) {
  auto client = ep("10.1.2.3", 40006), target = ep("4.4.4.4", 4444);
  auto stream = open(client, target, 900);
  std::uint32_t iss = handshake(client, target, 900);
  ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 901, iss + 1, kAck, bytes("one"))));
  auto ack = next_tcp(stack_->device_send_queue(), 5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, 904u);
  EXPECT_TRUE(ack->data.empty());

  ASSERT_TRUE(run(write_text(*stream, "two")));
  auto first = next_tcp(stack_->device_send_queue(), 5s);
  ASSERT_TRUE(first);
  ASSERT_EQ(std::string(first->data.begin(), first->data.end()), "two");
  // Never acknowledged: the same bytes come again.
  auto again = next_tcp(stack_->device_send_queue(), 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, first->seq);
  EXPECT_EQ(std::string(again->data.begin(), again->data.end()), "two");
}

TEST_F(TunTcpStackTest, StopEndsOpenFlowsWithoutSendingAnything) {
  auto client = ep("10.1.2.3", 40005), target = ep("7.7.7.7", 7);
  std::shared_ptr<FlowBuffers> buffers;
  auto stream = open(client, target, 1, &buffers);
  handshake(client, target, 1);
  auto pending = asio::co_spawn(io_, read_some(*stream), asio::use_future);
  std::this_thread::sleep_for(50ms);
  while (stack_->device_send_queue().try_pop()) {
  }
  stack_.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  std::lock_guard lock(buffers->lock);
  EXPECT_EQ(buffers->send_half, HalfState::Closed);
}

}  // namespace
}  // namespace tarvonic

namespace tarvonic {
namespace {

// A client that stops reading keeps its window shut for many inactivity limits; as long as it
// answers the stack's probes the flow lives, and its data arrives once the window opens.
TEST_F(TunTcpStackTest, AZeroWindowPeerThatAnswersIsAlive) {
  auto client = ep("10.1.2.3", 40100), target = ep("93.184.216.34", 443);
  std::uint32_t iss = 0;
  auto stream = open_zero_window(client, target, 5000, 1500ms, &iss);
  ASSERT_TRUE(stream);
  auto wrote = run(write_text(*stream, "held back"));
  ASSERT_TRUE(wrote);

  // Every segment the stack sends is answered with the window still shut.
  bool reset = false;
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    auto seg = next_tcp(stack_->device_send_queue(), 200ms);
    if (!seg) continue;
    if (seg->flags & kRst) reset = true;
    ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 5001, iss + 1, kAck, {}, 0)));
  }
  EXPECT_FALSE(reset) << "an answering peer was reset";

  ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, 5001, iss + 1, kAck)));
  std::string seen;
  for (int i = 0; i < 20 && seen.size() < 9; ++i) {
    auto seg = next_tcp(stack_->device_send_queue(), 1000ms);
    if (!seg) continue;
    ASSERT_FALSE(seg->flags & kRst);
    // Probes may already have carried the first byte; the data is read by sequence number.
    if (!seg->data.empty() && seg->seq - (iss + 1) == seen.size()) {
      seen.append(seg->data.begin(), seg->data.end());
    } else if (!seg->data.empty() && seg->seq - (iss + 1) < seen.size()) {
      std::size_t skip = seen.size() - (seg->seq - (iss + 1));
      if (skip < seg->data.size()) seen.append(seg->data.begin() + skip, seg->data.end());
    }
  }
  EXPECT_EQ(seen, "held back");
}

// The same peer gone silent: the flow is reset once the limit has passed without a word.
TEST_F(TunTcpStackTest, ASilentPeerOwingAnAcknowledgementIsReset) {
  auto client = ep("10.1.2.3", 40101), target = ep("93.184.216.34", 443);
  std::uint32_t iss = 0;
  auto stream = open_zero_window(client, target, 6000, 1500ms, &iss);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(write_text(*stream, "never read")));
  bool reset = false;
  const auto start = std::chrono::steady_clock::now();
  while (!reset && std::chrono::steady_clock::now() - start < 8s) {
    auto seg = next_tcp(stack_->device_send_queue(), 500ms);
    reset = seg && (seg->flags & kRst);
  }
  EXPECT_TRUE(reset);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  auto eof = run(read_some(*stream));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, "");
}

// A reader that was cancelled leaves its slot armed (as when a relay cancels its read); the flow
// is then reset. The stack rings the slot after it has let go of the flow and its lock, so what
// it rings must still be alive then, whoever lets go of the buffers last: the worker destroying
// the stream as soon as it sees both halves closed, or the stack itself when the stream was let
// go before the reset.
TEST_F(TunTcpStackTest, AStreamDestroyedAsItsFlowClosesOutlivesTheWakeUp) {
  for (bool stream_first : {false, true}) {
    for (std::uint16_t i = 0; i < 20; ++i) {
      SCOPED_TRACE(::testing::Message() << "stream let go first: " << stream_first << ", " << i);
      auto client = ep("10.1.2.3", static_cast<std::uint16_t>((stream_first ? 42000 : 41000) + i));
      auto target = ep("93.184.216.34", 443);
      std::uint32_t isn = 9000u + i * 100u;
      std::shared_ptr<FlowBuffers> buffers;
      auto stream = open(client, target, isn, &buffers);
      std::uint32_t iss = handshake(client, target, isn);
      asio::cancellation_signal stop;
      auto reading = asio::co_spawn(io_, read_some(*stream),
                                    asio::bind_cancellation_slot(stop.slot(), asio::use_future));
      // Posted after the reader's start: it has armed its slot by then.
      asio::post(io_, [&] { stop.emit(asio::cancellation_type::terminal); });
      ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(reading.get());
      std::weak_ptr<FlowBuffers> watched = buffers;
      if (stream_first) {
        // Its FIN goes out first, and the peer answers it with the reset.
        stream.reset();
        buffers.reset();
        auto fin = next_tcp(stack_->device_send_queue());
        ASSERT_TRUE(fin && (fin->flags & kFin));
      }

      ASSERT_TRUE(stack_->push_frame(tcp_frame(client, target, isn + 1, iss + 1, kRst)));
      auto deadline = std::chrono::steady_clock::now() + 5s;
      for (bool closed = stream_first; !closed; std::this_thread::yield()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::lock_guard lock(buffers->lock);
        closed = buffers->recv_half == HalfState::Closed;
      }
      stream.reset();
      buffers.reset();
      while (!watched.expired()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
      }
    }
  }
}

TEST(FlowBuffersTest, RingsTakeStorageOnlyAsBytesArrive) {
  inbound::tun::tcp::ByteRing ring(65536);
  EXPECT_EQ(ring.allocated(), 0u);
  std::vector<std::uint8_t> in(10000), out(10000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
  // Wrapped contents survive growth in order.
  EXPECT_EQ(ring.write(std::span(in).first(3000)), 3000u);
  EXPECT_EQ(ring.read(std::span(out).first(2000)), 2000u);
  EXPECT_EQ(ring.write(std::span(in).subspan(3000, 3000)), 3000u);
  EXPECT_LE(ring.allocated(), 8192u);
  EXPECT_EQ(ring.write(std::span(in).subspan(6000)), 4000u);
  EXPECT_EQ(ring.size(), 8000u);
  EXPECT_LE(ring.allocated(), 16384u);
  EXPECT_EQ(ring.read(std::span(out).subspan(2000)), 8000u);
  EXPECT_EQ(out, in);
  // Never more than the capacity.
  std::vector<std::uint8_t> big(70000, 1);
  EXPECT_EQ(ring.write(big), 65536u);
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(ring.allocated(), 65536u);
}

}  // namespace
}  // namespace tarvonic
