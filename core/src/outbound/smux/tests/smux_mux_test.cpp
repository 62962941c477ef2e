// The multiplexer against a peer that the test drives frame by frame over a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "dispatcher/relay.hpp"
#include "outbound/direct/stream_adapter.hpp"
#include "outbound/smux/mux/mux.hpp"
#include "smux_test_support.hpp"
#include "worker_threads.hpp"

namespace tarvonic::outbound::smux::mux {
namespace {

using namespace tarvonic::testing::smux;
using local_socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

// These tests drive a Mux over a local socket pair, with the test playing the far end through
// blocking reads and writes of raw frames. A test usually opens streams, takes their SYN frames
// off the wire, then sends or expects frames and looks at the stream results, the stream count and
// the reported end of the session. The session's idle and keep-alive times come from a clock that
// the test sets by hand, so it jumps ahead instead of waiting. Checks that nothing happens still
// wait in real time. The last test leaves the fixture aside and splits session and streams over
// two workers.
struct FakeClock {
  // Atomic because the test thread sets it while the session reads the clock on the I/O threads.
  std::atomic<std::int64_t> offset_ms{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() const {
    return base + std::chrono::milliseconds(offset_ms.load());
  }
  // Sets the distance from base and does not add to it: set(20 s) followed by set(31 s) stands at
  // 31 s, not 51.
  void set(std::chrono::milliseconds t) { offset_ms = t.count(); }
};

// The length field has 16 bits, so data may hold at most 65535 bytes. Five bytes for stream 3 with
// Psh become 1 2 5 0 3 0 0 0 followed by the bytes.
Bytes frame(Command cmd, std::uint32_t sid, const Bytes& data = {}, std::uint8_t version = 1) {
  auto head = encode_header(
      {version, static_cast<std::uint8_t>(cmd), static_cast<std::uint16_t>(data.size()), sid});
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct Frame {
  FrameHeader head;
  Bytes data;
};

// The far end of the socket pair, used with plain blocking calls under poll time limits.
class RawPeer {
 public:
  // Releasing the socket takes the descriptor away from asio, so this object alone closes it.
  explicit RawPeer(local_socket sock) : fd_(sock.release()) {}
  ~RawPeer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing instead of
    // closing a descriptor number that may be in use again.
    fd_ = -1;
  }
  void send(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // far side into an error instead of a signal that ends the test process.
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
  }
  // Exactly n bytes, or fewer when the time runs out or the stream ends.
  Bytes read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Bytes out;
    // Fixed once, so the limit covers the whole read and not each poll.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[65536];
      // Capped at the missing bytes, so the start of the following frame stays in the socket.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Returns nothing on a timeout, at the end, or on a partial header, whose bytes are then used
  // up. The limit covers the header; a payload gets the default limit of read.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto head = read(kHeaderSize, limit);
    if (head.size() != kHeaderSize) return std::nullopt;
    Frame f{decode_header(std::span<const std::uint8_t, kHeaderSize>(head.data(), kHeaderSize)),
            {}};
    if (f.head.command == static_cast<std::uint8_t>(Command::Psh)) f.data = read(f.head.length);
    return f;
  }
  // The next frame other than a keep-alive.
  std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The limit starts afresh after each keep-alive skipped.
    for (;;) {
      auto f = read_frame(limit);
      if (!f || f->head.command != static_cast<std::uint8_t>(Command::Nop)) return f;
    }
  }
  // Set only once a read runs into the end. A read that got all the bytes it asked for has not
  // noticed it yet.
  bool eof() const { return eof_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool eof_ = false;
};

class SmuxMux : public ::testing::Test {
 protected:
  void start(MuxConfig config = {}) {
    local_socket ours(io_.io()), theirs(io_.io());
    asio::local::connect_pair(ours, theirs);
    peer_ = std::make_unique<RawPeer>(std::move(theirs));
    // The lambda shares ownership of the clock, so the session can still call it if it outlives
    // the fixture's own pointer. A clock set by the caller is replaced.
    config.clock = [c = clock_] { return c->now(); };
    mux_ =
        Mux::create(io_.executor(), std::make_unique<AsioTransport<local_socket>>(std::move(ours)),
                    std::move(config));
    // The result arrives on an I/O thread, hence the mutex shared with wait_exit.
    mux_->start([this](Result<void> r) {
      std::lock_guard lock(mutex_);
      exit_ = std::move(r);
    });
  }
  void TearDown() override {
    mux_.reset();
    io_.stop();
  }
  // The lock is released between polls so that the callback can get in. An empty result means the
  // session was still running when the polling gave up.
  std::optional<Result<void>> wait_exit() {
    eventually([&] {
      std::lock_guard lock(mutex_);
      return exit_.has_value();
    });
    std::lock_guard lock(mutex_);
    return exit_;
  }
  std::unique_ptr<MuxStream> open() {
    auto s = mux_->open_stream();
    EXPECT_TRUE(s) << s.error().chain_text();
    return s ? std::move(*s) : nullptr;
  }
  // Does a single read. On failure out keeps its old content; at the end of data it becomes empty.
  Result<std::size_t> read(MuxStream& s, Bytes& out, std::size_t max = 65536) {
    Bytes buf(max);
    auto n = run_sync(io_, s.read(buf));
    if (n) out.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
    return n;
  }
  // Stops early at an error or the end, so a short result makes the caller's comparison fail. It
  // takes nothing beyond n bytes from the stream.
  Bytes read_exactly(MuxStream& s, std::size_t n) {
    Bytes all, part;
    while (all.size() < n) {
      auto r = read(s, part, n - all.size());
      if (!r || *r == 0) break;
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }
  Result<void> write(MuxStream& s, const Bytes& b) { return run_sync(io_, write_all(s, b)); }
  // The peer sends `data` to stream `sid` in frames of `piece` bytes.
  void send_in_frames(std::uint32_t sid, const Bytes& data, std::size_t piece) {
    for (std::size_t off = 0; off < data.size(); off += piece) {
      const std::size_t end = std::min(off + piece, data.size());
      peer_->send(frame(
          Command::Psh, sid,
          Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(end))));
    }
  }

  IoThreads io_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<Mux> mux_;
  std::mutex mutex_;
  std::optional<Result<void>> exit_;
};

TEST_F(SmuxMux, FramesOnTheWireAreLittleEndianVersionOne) {
  start();
  auto one = open();
  auto three = open();
  EXPECT_EQ(one->id(), 1u);
  EXPECT_EQ(three->id(), 3u);
  // Two SYN frames of eight bytes each: version, command 0, a two-byte length of zero, then the id
  // with its lowest byte first.
  EXPECT_EQ(peer_->read(16), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}));

  ASSERT_TRUE(write(*three, {'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(peer_->read(13), (Bytes{1, 2, 5, 0, 3, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(run_sync(io_, one->shutdown()));
  EXPECT_EQ(peer_->read(8), (Bytes{1, 1, 0, 0, 1, 0, 0, 0}));

  // Length 0x0102 and id 0x01000003 read little-endian; the far id is no stream of ours.
  Bytes payload = pattern(0x0102, 1);
  peer_->send(frame(Command::Psh, 0x01000003, {9, 9}));
  // Written out by hand so that the byte order does not depend on encode_header: 0x0102 is 258 and
  // travels as 2, 1.
  Bytes wire{1, 2, 0x02, 0x01, 3, 0, 0, 0};
  wire.insert(wire.end(), payload.begin(), payload.end());
  peer_->send(wire);
  // Getting this payload whole also shows that the frame for the unknown id was skipped by its
  // exact length.
  EXPECT_EQ(read_exactly(*three, payload.size()), payload);
}

TEST_F(SmuxMux, LargeWritesAreSplitIntoFramesOfTheConfiguredSize) {
  start();
  auto s = open();
  ASSERT_TRUE(peer_->next());  // SYN
  const Bytes data = pattern(100'000, 3);
  // The write completes before the peer reads any of it, so the data has to fit into the send
  // queue and the socket buffer.
  ASSERT_TRUE(write(*s, data));
  Bytes got;
  std::vector<std::size_t> sizes;
  while (got.size() < data.size()) {
    auto f = peer_->next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->head.command, static_cast<std::uint8_t>(Command::Psh));
    sizes.push_back(f->data.size());
    got.insert(got.end(), f->data.begin(), f->data.end());
  }
  EXPECT_EQ(got, data);
  // 100'000 is three times 32768 with 1696 left over.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
}

// A relay between a client's socket and a stream moves a whole frame per read and write: what
// the client sent at once leaves in frames of the largest size, and the stream's bytes reach the
// client whole.
TEST_F(SmuxMux, TheRelayMovesWholeFramesEachWay) {
  start();
  auto s = open();
  ASSERT_TRUE(peer_->next());  // SYN
  local_socket near(io_.io()), far(io_.io());
  asio::local::connect_pair(near, far);
  RawPeer client(std::move(far));
  const Bytes up = pattern(3 * 32768, 5);
  const Bytes down = pattern(3 * 32768 + 100, 6);
  // Sent before the relay starts reading, so all 98304 bytes must fit into the socket's buffers.
  client.send(up);
  ::shutdown(client.fd(), SHUT_WR);
  send_in_frames(s->id(), down, 32768);
  // With both inputs ended, the relay can finish in both directions and run_sync returns.
  peer_->send(frame(Command::Fin, s->id()));

  direct::StreamAdapter<local_socket> side(std::move(near));
  auto counts = run_sync(io_, dispatcher::relay_sides(side, *s));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->left_to_right, up.size());
  EXPECT_EQ(counts->right_to_left, down.size());
  // Asking for one byte too many makes the read run into the end of the stream, which the eof
  // check below needs.
  EXPECT_EQ(client.read(down.size() + 1), down);
  EXPECT_TRUE(client.eof());

  Bytes got;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto f = peer_->next();
    ASSERT_TRUE(f);
    // The client's end of data reaches the peer as a FIN, after all the data frames.
    if (f->head.command == static_cast<std::uint8_t>(Command::Fin)) break;
    sizes.push_back(f->data.size());
    got.insert(got.end(), f->data.begin(), f->data.end());
  }
  EXPECT_EQ(got, up);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768}));
}

TEST_F(SmuxMux, HalfCloseEachWay) {
  start();
  auto s = open();
  ASSERT_TRUE(peer_->next());  // SYN
  // Our FIN: the peer's data still arrives.
  ASSERT_TRUE(run_sync(io_, s->shutdown()));
  EXPECT_EQ(peer_->next()->head.command, static_cast<std::uint8_t>(Command::Fin));
  EXPECT_FALSE(write(*s, {1})) << "no data after our FIN";
  peer_->send(frame(Command::Psh, 1, {7, 8}));
  EXPECT_EQ(read_exactly(*s, 2), (Bytes{7, 8}));
  // One side's FIN is not enough to forget the stream.
  EXPECT_EQ(mux_->num_streams(), 1u);
  peer_->send(frame(Command::Fin, 1));
  Bytes got;
  auto n = read(*s, got);
  ASSERT_TRUE(n);
  // A successful read of zero bytes is the peer's regular end, unlike an error.
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(eventually([&] { return mux_->num_streams() == 0; })) << "both sides are done";

  // The peer's FIN: ours may still send.
  auto t = open();
  ASSERT_TRUE(peer_->next());  // SYN 3
  peer_->send(frame(Command::Psh, 3, {5}));
  peer_->send(frame(Command::Fin, 3));
  EXPECT_EQ(read_exactly(*t, 1), (Bytes{5}));
  n = read(*t, got);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(write(*t, {4, 2}));
  auto f = peer_->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, (Bytes{4, 2}));
  // Data after the peer's FIN is no longer delivered.
  peer_->send(frame(Command::Psh, 3, {6}));
  // The FIN stays in force: the read reports the end again and not the late byte.
  n = read(*t, got);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(SmuxMux, DroppingAStreamSendsFinAndLaterDataIsDropped) {
  start();
  auto s = open();
  ASSERT_TRUE(peer_->next());
  EXPECT_EQ(mux_->num_streams(), 1u);
  s.reset();
  auto f = peer_->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->head.command, static_cast<std::uint8_t>(Command::Fin));
  EXPECT_EQ(f->head.stream_id, 1u);
  // Dropping the stream forgets it at once, without waiting for the peer's FIN as after a
  // shutdown.
  EXPECT_EQ(mux_->num_streams(), 0u);
  peer_->send(frame(Command::Psh, 1, pattern(5000, 1)));
  peer_->send(frame(Command::Fin, 1));
  // The session goes on.
  auto t = open();
  ASSERT_TRUE(peer_->next());
  peer_->send(frame(Command::Psh, 3, {1, 2, 3}));
  // Stream 3 gets its bytes intact, so the 5000 bytes for the dropped stream were consumed and the
  // frame boundaries kept.
  EXPECT_EQ(read_exactly(*t, 3), (Bytes{1, 2, 3}));
}

TEST_F(SmuxMux, KeepaliveGoesOutOnceMoreThanTenSecondsPassed) {
  start();
  // Whole seconds are compared: 10.9 s counts as 10, which is not more than 10, while 11 s is.
  clock_->set(std::chrono::milliseconds(10'900));
  // Raw reads are used here because next() would skip the very frames under test. The wait is in
  // real time and gives the session a chance to send too early.
  auto none = peer_->read(8, std::chrono::milliseconds(1200));
  EXPECT_TRUE(none.empty()) << "ten whole seconds are not more than ten";
  clock_->set(std::chrono::milliseconds(11'000));
  EXPECT_EQ(peer_->read(8), (Bytes{1, 3, 0, 0, 0, 0, 0, 0}));
  // Counted from the keep-alive at 11 s: 22 - 11 is 11, again more than 10.
  clock_->set(std::chrono::milliseconds(22'000));
  EXPECT_EQ(peer_->read(8), (Bytes{1, 3, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SmuxMux, StreamWithoutTrafficForMoreThanThirtySecondsIsClosed) {
  start();
  auto idle = open();
  auto busy = open();
  ASSERT_TRUE(peer_->next());
  ASSERT_TRUE(peer_->next());
  clock_->set(std::chrono::seconds(20));
  peer_->send(frame(Command::Psh, 3, {1}));
  // Reading the byte before the clock moves makes sure stream 3's traffic is counted at 20 s.
  EXPECT_EQ(read_exactly(*busy, 1), (Bytes{1}));

  clock_->set(std::chrono::milliseconds(30'900));
  auto none = peer_->next(std::chrono::milliseconds(1200));
  EXPECT_FALSE(none) << "thirty whole seconds are not more than thirty";
  EXPECT_EQ(mux_->num_streams(), 2u);

  // Stream 1 has been silent for 31 s since it was opened, stream 3 only for 11 s, so only the
  // first is closed.
  clock_->set(std::chrono::seconds(31));
  // next() also passes over the keep-alives that fall due as the clock jumps.
  auto fin = peer_->next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->head.command, static_cast<std::uint8_t>(Command::Fin));
  EXPECT_EQ(fin->head.stream_id, 1u);
  EXPECT_EQ(mux_->num_streams(), 1u);
  Bytes got;
  auto r = read(*idle, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  EXPECT_FALSE(write(*idle, {1}));

  // 51 - 20 is 31, so now stream 3 is over the limit too.
  clock_->set(std::chrono::seconds(51));
  fin = peer_->next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->head.stream_id, 3u);
  EXPECT_EQ(mux_->num_streams(), 0u);
}

TEST_F(SmuxMux, APausedStreamKeepsItsBytesWhileItsNeighbourFlows) {
  start();
  auto paused = open();
  auto flowing = open();
  ASSERT_TRUE(peer_->next());
  ASSERT_TRUE(peer_->next());
  peer_->send(frame(Command::Psh, 1, {7, 8, 9}));
  // Well past the idle limit, in steps, with traffic on the neighbour only.
  for (int s = 10; s <= 70; s += 10) {
    clock_->set(std::chrono::seconds(s));
    peer_->send(frame(Command::Psh, 3, {static_cast<std::uint8_t>(s)}));
    // Waiting for each byte shows that the session handled the frame before the clock takes its
    // next step.
    EXPECT_EQ(read_exactly(*flowing, 1), (Bytes{static_cast<std::uint8_t>(s)})) << s;
  }
  auto none = peer_->next(std::chrono::milliseconds(1200));
  EXPECT_FALSE(none) << "no stream was closed";
  EXPECT_EQ(mux_->num_streams(), 2u);
  EXPECT_EQ(read_exactly(*paused, 3), (Bytes{7, 8, 9}));

  // Read empty, the paused stream's clock runs again from the read.
  clock_->set(std::chrono::seconds(101));
  auto fin = peer_->next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->head.command, static_cast<std::uint8_t>(Command::Fin));
}

TEST_F(SmuxMux, BytesHeldInTheConnectionByANeighbourDoNotTimeOut) {
  MuxConfig config;
  // 65536 bytes are fewer than the 80'000 sent below: three frames make 60'000, and the fourth
  // goes past the size. The session then stops reading, with stream 3's byte behind the backlog.
  config.stream_buffer = 64 * 1024;
  start(config);
  auto slow = open();
  auto other = open();
  ASSERT_TRUE(peer_->next());
  ASSERT_TRUE(peer_->next());
  const Bytes big = pattern(80'000, 9);
  send_in_frames(1, big, 20'000);
  peer_->send(frame(Command::Psh, 3, {42}));
  Bytes buf(16);
  // buf has to outlive this pending read; the test collects its result before returning.
  auto waiting = asio::co_spawn(io_.executor(), other->read(buf), asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // Both streams sit far past the idle limit: one with unread bytes, one with its byte still in
  // the connection. Neither is closed.
  clock_->set(std::chrono::seconds(45));
  // A real pause at 45 s, so that the session can look at its streams there before the clock jumps
  // on to 90 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  clock_->set(std::chrono::seconds(90));
  auto none = peer_->next(std::chrono::milliseconds(1200));
  EXPECT_FALSE(none) << "no stream was closed";

  // Emptying stream 1 makes room, the session reads on, and stream 3's byte arrives.
  EXPECT_EQ(read_exactly(*slow, big.size()), big);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto n = waiting.get();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 42);
}

TEST_F(SmuxMux, AFullStreamBufferStopsReadingTheConnection) {
  MuxConfig config;
  config.stream_buffer = 64 * 1024;
  start(config);
  auto slow = open();
  auto other = open();
  ASSERT_TRUE(peer_->next());
  ASSERT_TRUE(peer_->next());
  const Bytes big = pattern(100'000, 5);
  // Five frames of 20'000 bytes against a buffer of 65536, so the backlog builds up before stream
  // 3's frame is reached.
  send_in_frames(1, big, 20'000);
  peer_->send(frame(Command::Psh, 3, {42}));

  // Version 1 has no per-stream window: stream 3's byte waits behind stream 1's backlog.
  Bytes buf(16);
  auto early = asio::co_spawn(io_.executor(), other->read(buf), asio::use_future);
  // The timeout is the expected outcome: the byte was sent but has not reached its stream.
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  EXPECT_EQ(read_exactly(*slow, big.size()), big);
  ASSERT_EQ(early.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto n = early.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 42);
}

TEST_F(SmuxMux, PeerThatStopsReadingEndsTheSessionAfterTheWriteTimeLimit) {
  MuxConfig config;
  // This limit passes in real time, as the test never moves the fake clock.
  config.write_timeout = std::chrono::seconds(1);
  config.send_queue = 64 * 1024;
  start(config);
  auto s = open();
  // The socket buffers fill up and the writer stalls; the stream's writes wait for room.
  const Bytes chunk(1 << 20, 0xab);
  auto writing = [&]() -> asio::awaitable<Result<void>> {
    // Up to 64 MiB, far more than the 64 KiB queue and the socket buffers can hold while the peer
    // reads nothing.
    for (int i = 0; i < 64; ++i) {
      if (auto r = co_await write_all(*s, chunk); !r) co_return r;
    }
    co_return Result<void>{};
  };
  // The allowance of 20 s leaves room for the one-second limit to end the blocked write first.
  auto r = run_sync(io_, writing(), std::chrono::seconds(20));
  ASSERT_FALSE(r);
  auto ended = wait_exit();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind(), ErrorKind::TimedOut);
}

TEST_F(SmuxMux, ProtocolFaultsEndTheSessionWithAnError) {
  struct Case {
    const char* name;
    Bytes wire;
    ErrorKind kind;
    std::string text;
  };
  // The first two faults show in a complete header. The third stops after 3 of its 8 bytes, the
  // fourth announces 9 data bytes and brings 2.
  const std::vector<Case> cases = {
      {"version 2", frame(Command::Nop, 0, {}, 2), ErrorKind::InvalidData,
       "smux: unsupported protocol version 2"},
      {"window update", Bytes{1, 4, 0, 0, 1, 0, 0, 0}, ErrorKind::InvalidData,
       "smux: invalid command 4"},
      {"cut inside a header", Bytes{1, 2, 9}, ErrorKind::UnexpectedEof,
       "smux: connection ended inside a frame"},
      {"cut inside data", Bytes{1, 2, 9, 0, 1, 0, 0, 0, 1, 2}, ErrorKind::UnexpectedEof,
       "smux: connection ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The fixture is reused for each case, so the former result must go, or wait_exit would
      // return it at once. The former session has already reported by then.
      std::lock_guard lock(mutex_);
      exit_.reset();
    }
    start();
    auto s = open();
    ASSERT_TRUE(peer_->next());  // SYN, so that no write of ours meets the closed socket
    peer_->send(c.wire);
    // What was sent before the close can still be read by the session, which meets the end only
    // after it.
    peer_->close();
    auto ended = wait_exit();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().kind(), c.kind);
    EXPECT_EQ(ended->error().text(), c.text);
    Bytes got;
    auto r = read(*s, got);
    ASSERT_FALSE(r);
    // The stream's error wraps the session's own, so its chain names both.
    EXPECT_EQ(r.error().chain_text(), "smux session closed: " + c.text);
    EXPECT_FALSE(mux_->open_stream());
    // The stream and the session are let go before start() builds the next pair.
    s.reset();
    mux_.reset();
  }
}

TEST_F(SmuxMux, CleanEndOfThePeerDeliversBufferedDataThenFailsOpenStreams) {
  start();
  auto s = open();
  // Taking the SYN leaves nothing unread on the peer's side. A local socket closed with unread
  // bytes may show up as a reset rather than a plain end.
  ASSERT_TRUE(peer_->next());
  peer_->send(frame(Command::Psh, 1, {1, 2, 3}));
  peer_->close();
  auto ended = wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << "an end between frames is a clean end";
  EXPECT_EQ(read_exactly(*s, 3), (Bytes{1, 2, 3}));
  Bytes got;
  auto r = read(*s, got);
  // The peer sent no FIN for this stream, so its reader gets an error after the buffered bytes,
  // although the session ended cleanly.
  ASSERT_FALSE(r) << "the stream itself was cut short";
  EXPECT_EQ(r.error().text(), "smux session closed");
}

TEST_F(SmuxMux, LastHolderGoneFlushesQueuedFramesThenCloses) {
  start();
  auto s = open();
  ASSERT_TRUE(write(*s, {1, 2}));
  // Stream and session go right after the write, when frames may still be queued.
  s.reset();
  mux_.reset();
  std::vector<std::uint8_t> commands;
  while (auto f = peer_->read_frame()) commands.push_back(f->head.command);
  // SYN, PSH and FIN in the order they were queued.
  EXPECT_EQ(commands, (std::vector<std::uint8_t>{0, 2, 1}));
  // Shows that the loop stopped at the end of the connection and not at its time limit.
  EXPECT_TRUE(peer_->eof());
  auto ended = wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

TEST_F(SmuxMux, AbortClosesAtOnce) {
  start();
  auto s = open();
  ASSERT_TRUE(peer_->next());
  mux_->abort_handle().abort();
  auto ended = wait_exit();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().text(), "smux session aborted");
  // No FIN for the open stream goes out, unlike when the last holder lets go.
  EXPECT_FALSE(peer_->read_frame());
  EXPECT_TRUE(peer_->eof());
  EXPECT_TRUE(mux_->is_closed());
  Bytes got;
  EXPECT_FALSE(read(*s, got));
  // Aborting a session that is gone does nothing.
  AbortHandle stale = mux_->abort_handle();
  s.reset();
  mux_.reset();
  stale.abort();
}

struct ReadEnd {
  Bytes bytes;
  std::optional<Error> error;
};

// Reads until the stream fails, counting what arrived in `got` as it goes.
asio::awaitable<ReadEnd> read_to_error(MuxStream& s,
                                       std::shared_ptr<std::atomic<std::size_t>> got) {
  ReadEnd end;
  Bytes buf(8192);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) {
      end.error = n.error();
      co_return end;
    }
    // An end without an error. The test below would report it as a failure, since it expects the
    // stream to be cut off.
    if (*n == 0) co_return end;
    end.bytes.insert(end.bytes.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    *got += *n;
  }
}

// The session runs on worker 0; its streams are opened, read and written on worker 1. A reader
// waiting for data and a writer waiting for room are both blocked when the session ends: both
// end at once, the reader with every byte that came before the end.
TEST(SmuxMuxOnWorkers, StreamsOfAnotherWorkerEndPromptlyWhenTheSessionCloses) {
  struct Case {
    const char* name;
    bool peer_ends;  // else the session is aborted here
    std::string stream_error;
  };
  const std::vector<Case> cases = {
      {"the peer ends its data", true, "smux session closed"},
      {"the session is aborted", false, "smux session closed: smux session aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvonic::testing::WorkerThreads workers(2);
    local_socket ours(workers[0]), theirs(workers[0]);
    asio::local::connect_pair(ours, theirs);
    RawPeer peer(std::move(theirs));
    MuxConfig config;
    // A small queue makes the writer block soon.
    config.send_queue = 64 * 1024;
    auto mux = Mux::create(workers[0].get_executor(),
                           std::make_unique<AsioTransport<local_socket>>(std::move(ours)), config);
    // Shared so that the callback can hold it independently of this scope. A promise takes one
    // value only, so the session must report its end just once.
    auto exited = std::make_shared<std::promise<Result<void>>>();
    auto exit_future = exited->get_future();
    mux->start([exited](Result<void> r) { exited->set_value(std::move(r)); });

    using Streams = std::pair<std::unique_ptr<MuxStream>, std::unique_ptr<MuxStream>>;
    auto opening = asio::co_spawn(
        workers[1],
        [&]() -> asio::awaitable<Streams> {
          // The order of opening fixes the ids: the stream for reading becomes 1, which the frames
          // below are addressed to.
          auto a = mux->open_stream();
          auto b = mux->open_stream();
          Streams made(a ? std::move(*a) : nullptr, b ? std::move(*b) : nullptr);
          co_return made;
        },
        asio::use_future);
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Streams streams = opening.get();
    auto& reading = streams.first;
    auto& writing = streams.second;
    ASSERT_TRUE(reading && writing);
    ASSERT_TRUE(peer.next());  // SYN 1
    ASSERT_TRUE(peer.next());  // SYN 3

    auto got = std::make_shared<std::atomic<std::size_t>>(0);
    auto reader = asio::co_spawn(workers[1], read_to_error(*reading, got), asio::use_future);
    const Bytes first = pattern(200'000, 7);
    // Six frames of 30'000 bytes and one of 20'000.
    for (std::size_t off = 0; off < first.size(); off += 30'000) {
      const auto end = std::min(off + 30'000, first.size());
      peer.send(frame(
          Command::Psh, 1,
          Bytes(first.begin() + static_cast<long>(off), first.begin() + static_cast<long>(end))));
    }
    // Once all is counted, the reader has nothing left to take and waits for more.
    EXPECT_TRUE(eventually([&] { return got->load() == first.size(); }));

    // The peer reads nothing: the socket fills, then the send queue, and the writer waits.
    const Bytes big(8 << 20, 0x5a);
    auto writer = asio::co_spawn(workers[1], write_all(*writing, big), asio::use_future);
    // Both timeouts prove that the writer and the reader are blocked before the session is ended.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    const Bytes last = pattern(1000, 8);
    peer.send(frame(Command::Psh, 1, last));
    // Only the peer's sending half is shut. Its descriptor stays open, so the blocked writer is
    // released by the session's end and not by a broken socket.
    if (c.peer_ends) {
      ::shutdown(peer.fd(), SHUT_WR);
    } else {
      // An abort does not wait for bytes still on their way, so the test first sees all 201'000
      // arrive. The peer's end of data needs no such wait, because it follows them in the same
      // connection.
      EXPECT_TRUE(eventually([&] { return got->load() == first.size() + last.size(); }));
      mux->abort_handle().abort();
    }

    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto read_end = reader.get();
    Bytes all = first;
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_EQ(read_end.bytes, all) << "nothing that came before the end is lost";
    ASSERT_TRUE(read_end.error);
    EXPECT_EQ(read_end.error->chain_text(), c.stream_error);
    auto written = writer.get();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain_text(), c.stream_error);
    ASSERT_EQ(exit_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The peer ending its data between frames counts as a clean end, an abort as an error.
    EXPECT_EQ(static_cast<bool>(exit_future.get()), c.peer_ends);
    EXPECT_TRUE(mux->is_closed());

    // The streams go on the worker that used them, the session here.
    auto dropping = asio::co_spawn(
        workers[1],
        [&]() -> asio::awaitable<void> {
          // Dropped from within worker 1, the same worker that opened and used them; the test
          // waits for that before letting the session go.
          reading.reset();
          writing.reset();
          co_return;
        },
        asio::use_future);
    ASSERT_EQ(dropping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    dropping.get();
    EXPECT_FALSE(mux->open_stream());
    mux.reset();
  }
}

}  // namespace
}  // namespace tarvonic::outbound::smux::mux
