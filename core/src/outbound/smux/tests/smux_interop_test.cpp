// The multiplexer against the reference implementation: the Go relay built from Debian's copy
// of it, behind TLS, relaying every stream to a loopback target.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <sstream>

#include "outbound/smux/mux/mux.hpp"
#include "smux_test_support.hpp"

namespace tarvonic::outbound::smux::mux {
namespace {

using namespace tarvonic::testing::smux;
using namespace boost::asio::experimental::awaitable_operators;

// These tests run a Mux over TLS against a relay process that forwards each stream to a loopback
// target. The fixture starts the relay, connects to it, hands the connection to a Mux and records
// how the session ended. Test coroutines run on the fixture's I/O threads while the test thread
// waits for their results. The first byte of a stream tells the target what to do: E echoes, S
// answers with a digest, P pushes data back. The helpers write in pieces and read until the end,
// an error or a byte limit.
asio::awaitable<Result<void>> write_all_chunked(ProxyStream& s, std::span<const std::uint8_t> data,
                                                std::size_t chunk) {
  while (!data.empty()) {
    // The last piece is shorter: 1 MiB in pieces of 40000 gives 26 full ones and one of 8576.
    auto part = data.first(std::min(chunk, data.size()));
    if (auto r = co_await write_all(s, part); !r) co_return fail(r.error());
    data = data.subspan(part.size());
  }
  co_return Result<void>{};
}

// Everything until the end of the peer's data, or the first error.
struct Received {
  std::vector<std::uint8_t> bytes;
  std::optional<Error> error;
};

// Bytes received before a failure are returned together with the error. An empty error means
// either the peer's end of data or that the limit was reached.
asio::awaitable<Received> read_to_end(ProxyStream& s, std::size_t limit = SIZE_MAX) {
  Received out;
  std::vector<std::uint8_t> buf(16384);
  while (out.bytes.size() < limit) {
    // Asking for no more than what is missing leaves later bytes, and the end of data, for the
    // next read on the same stream.
    auto n = co_await s.read(std::span(buf).first(std::min(buf.size(), limit - out.bytes.size())));
    if (!n) {
      out.error = n.error();
      break;
    }
    if (*n == 0) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return out;
}

std::vector<std::uint8_t> with_mode(char mode, std::vector<std::uint8_t> data) {
  data.insert(data.begin(), static_cast<std::uint8_t>(mode));
  return data;
}

// Sends `size` pattern bytes through the echo target while reading the echo, then half-closes;
// true when the echo is complete and equal.
asio::awaitable<bool> echo_transfer(std::unique_ptr<MuxStream> s, std::size_t size,
                                    std::uint32_t seed) {
  const auto data = pattern(size, seed);
  // The lambda captures by reference; stream and data live in the outer coroutine's frame, which
  // waits for both halves below.
  auto send = [&]() -> asio::awaitable<Result<void>> {
    std::vector<std::uint8_t> mode{'E'};
    if (auto r = co_await write_all(*s, mode); !r) co_return r;
    if (auto r = co_await write_all_chunked(*s, data, 50000); !r) co_return r;
    co_return co_await s->shutdown();
  };
  // Reading runs beside writing. If the echo of an 8 MiB transfer were left unread until all was
  // sent, the buffers on the way could fill and stall the sender.
  auto [sent, got] = co_await (send() && read_to_end(*s));
  if (!sent) ADD_FAILURE() << "stream " << s->id() << " write: " << sent.error().chain_text();
  if (got.error) ADD_FAILURE() << "stream " << s->id() << " read: " << got.error->chain_text();
  co_return sent && !got.error && got.bytes.size() == data.size() &&
      sha256(got.bytes) == sha256(data);
}

class SmuxInterop : public ::testing::Test {
 protected:
  void SetUp() override { start_peer(target_.port()); }

  // Can be called again within a test, once the old mux_ and peer_ are dropped. It returns void
  // because the ASSERT macros need that.
  void start_peer(std::uint16_t target_port) {
    events_ = (dir_.path() / "events").string();
    peer_ = std::make_unique<SmuxPeer>(
        dir_.path(),
        std::vector<std::string>{"-cert", cert_.cert, "-key", cert_.key, "-target",
                                 "127.0.0.1:" + std::to_string(target_port), "-events", events_});
    ASSERT_TRUE(peer_->running()) << "the smux relay did not start";
    auto tls = run_sync(io_, tls_connect(io_.executor(), peer_->port()));
    ASSERT_TRUE(tls) << tls.error().chain_text();
    mux_ = Mux::create(io_.executor(), std::make_unique<AsioTransport<TlsStream>>(std::move(*tls)));
    int generation;
    {
      // Raised before the session starts, so a late report from an earlier one no longer matches.
      // After one restart the old callback carries 1 while generation_ is 2, and its result is
      // dropped.
      std::lock_guard lock(exit_mutex_);
      generation = ++generation_;
      exit_.reset();
    }
    mux_->start([this, generation](Result<void> r) {
      std::lock_guard lock(exit_mutex_);
      if (generation == generation_) exit_ = std::move(r);
    });
  }

  // The session's callback uses the mutex and exit_, which are destroyed before io_. Stopping io_
  // here comes while they still exist.
  void TearDown() override {
    mux_.reset();
    io_.stop();
  }

  // Two levels: no value means the session is still running, a value that tests false means it
  // ended with an error.
  std::optional<Result<void>> exit_result() {
    std::lock_guard lock(exit_mutex_);
    return exit_;
  }

  std::string events() {
    std::ifstream f(events_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  IoThreads io_;
  TempDir dir_;
  // Its initializer writes into dir_, so dir_ has to be declared first.
  CertFiles cert_ = write_cert(dir_.path());
  Target target_{io_};
  std::string events_;
  std::unique_ptr<SmuxPeer> peer_;
  std::shared_ptr<Mux> mux_;
  std::mutex exit_mutex_;
  std::optional<Result<void>> exit_;
  int generation_ = 0;  // only the current session's end counts
};

TEST_F(SmuxInterop, ManyConcurrentStreamsCarryLargeTransfersBothWays) {
  constexpr int kSmall = 48;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kSmall + 2; ++i) {
    auto s = mux_->open_stream();
    ASSERT_TRUE(s) << s.error().chain_text();
    // The small sizes all differ, from 262144 bytes for stream 0 to 308063 for stream 47; the last
    // two streams carry 8 MiB each.
    const std::size_t size =
        i < kSmall ? 256 * 1024 + static_cast<std::size_t>(i) * 977 : 8 * 1024 * 1024;
    // Each coroutine owns its stream and drops it on finishing, which is why the stream count can
    // fall to zero below.
    results.push_back(asio::co_spawn(
        io_.executor(), echo_transfer(std::move(*s), size, static_cast<std::uint32_t>(i)),
        asio::use_future));
  }
  int ok = 0;
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ok += r.get() ? 1 : 0;
  }
  EXPECT_EQ(ok, kSmall + 2);
  EXPECT_TRUE(eventually([&] { return mux_->num_streams() == 0; }));
  EXPECT_TRUE(eventually([&] { return target_.open() == 0; }));
  EXPECT_EQ(target_.accepted(), kSmall + 2);
  EXPECT_FALSE(exit_result().has_value()) << "the session ended during the transfers";
  // Stream ids are odd and start at 1.
  const auto ev = events();
  // The newline makes the match exact: without it "stream 1 1" would also be found in "stream 1
  // 11".
  EXPECT_NE(ev.find("stream 1 1\n"), std::string::npos) << ev;
  EXPECT_NE(ev.find("stream 1 3\n"), std::string::npos) << ev;
  EXPECT_EQ(ev.find("stream 1 2\n"), std::string::npos) << ev;
}

TEST_F(SmuxInterop, OurHalfCloseLetsThePeerAnswer) {
  auto s = mux_->open_stream();
  ASSERT_TRUE(s);
  const auto data = pattern(3 * 1024 * 1024 + 5, 7);
  auto op = [&]() -> asio::awaitable<Received> {
    auto payload = with_mode('S', data);
    // With the mode byte the payload is 3145734 bytes, so 48 full pieces are followed by one of 6.
    if (auto r = co_await write_all_chunked(**s, payload, 65536); !r)
      co_return Received{{}, r.error()};
    if (auto r = co_await (*s)->shutdown(); !r) co_return Received{{}, r.error()};
    co_return co_await read_to_end(**s);
  };
  auto got = run_sync(io_, op());
  ASSERT_FALSE(got.error) << got.error->chain_text();
  // The digest covers the data without the mode byte in front.
  const auto want = sha256(data);
  EXPECT_EQ(got.bytes, std::vector<std::uint8_t>(want.begin(), want.end()));
}

TEST_F(SmuxInterop, WeKeepSendingAfterThePeerFinishedItsData) {
  auto s = mux_->open_stream();
  ASSERT_TRUE(s);
  constexpr std::uint64_t kPush = 2 * 1024 * 1024;
  const auto ours = pattern(1024 * 1024, 99);
  auto op = [&]() -> asio::awaitable<std::pair<Received, Received>> {
    std::vector<std::uint8_t> head{'P'};
    // The length follows the mode byte as eight bytes, highest first: 2097152 is 0x200000 and goes
    // out as 0 0 0 0 0 32 0 0.
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<std::uint8_t>(kPush >> (8 * i)));
    if (auto r = co_await write_all(**s, head); !r)
      co_return std::pair{Received{{}, r.error()}, Received{}};
    // The target has sent everything and ended its side; ours goes on.
    auto pushed = co_await read_to_end(**s, kPush);
    if (auto r = co_await write_all_chunked(**s, ours, 40000); !r) {
      co_return std::pair{std::move(pushed), Received{{}, r.error()}};
    }
    if (auto r = co_await (*s)->shutdown(); !r)
      co_return std::pair{std::move(pushed), Received{{}, r.error()}};
    // The first read stopped at its limit of kPush bytes, so this one meets the peer's end and
    // must return nothing more.
    co_return std::pair{std::move(pushed), co_await read_to_end(**s)};
  };
  auto [pushed, rest] = run_sync(io_, op());
  ASSERT_FALSE(pushed.error) << pushed.error->chain_text();
  // The target seeds its pattern with the requested length.
  EXPECT_EQ(pushed.bytes, pattern(kPush, static_cast<std::uint32_t>(kPush)));
  ASSERT_FALSE(rest.error) << rest.error->chain_text();
  EXPECT_TRUE(rest.bytes.empty());
  EXPECT_TRUE(eventually([&] { return target_.last_sink() == sha256(ours); }));
}

TEST_F(SmuxInterop, RelayDeathResetsEveryStream) {
  std::vector<std::unique_ptr<MuxStream>> streams;
  for (int i = 0; i < 4; ++i) {
    auto s = mux_->open_stream();
    ASSERT_TRUE(s);
    streams.push_back(std::move(*s));
  }
  // Each stream is through to the target before the relay dies.
  auto warm = [&]() -> asio::awaitable<bool> {
    for (auto& s : streams) {
      std::vector<std::uint8_t> hello{'E', 'h', 'i'};
      if (!co_await write_all(*s, hello)) co_return false;
      // The limit of 2 ends the read with the stream still open; without it the read would wait
      // for an end that never comes.
      auto got = co_await read_to_end(*s, 2);
      if (got.bytes != std::vector<std::uint8_t>{'h', 'i'}) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(run_sync(io_, warm()));
  EXPECT_EQ(mux_->num_streams(), 4u);

  peer_->stop();

  auto drain = [&]() -> asio::awaitable<int> {
    int errors = 0;
    for (auto& s : streams) {
      auto got = co_await read_to_end(*s);
      if (got.error) ++errors;
    }
    co_return errors;
  };
  EXPECT_EQ(run_sync(io_, drain()), 4) << "a cut session must not look like a clean end";
  // The streams can fail before the callback has stored the session's result, so this polls.
  ASSERT_TRUE(eventually([&] { return exit_result().has_value(); }));
  EXPECT_FALSE(*exit_result());
  EXPECT_TRUE(mux_->is_closed());
  EXPECT_EQ(mux_->num_streams(), 0u);
  EXPECT_FALSE(mux_->open_stream());
  auto write_after = [&]() -> asio::awaitable<Result<std::size_t>> {
    std::vector<std::uint8_t> b{1};
    co_return co_await streams[0]->write(b);
  };
  EXPECT_FALSE(run_sync(io_, write_after()));
}

TEST_F(SmuxInterop, StreamThePeerClosesEndsWithoutData) {
  // A relay whose target refuses: it closes each stream at once.
  tcp::acceptor closed(io_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Binding to port 0 picks a free port. Its number must be read before the acceptor closes;
  // afterwards nothing listens there and connections are refused.
  const auto refused = closed.local_endpoint().port();
  closed.close();
  mux_.reset();
  peer_.reset();
  start_peer(refused);

  auto s = mux_->open_stream();
  ASSERT_TRUE(s);
  auto got = run_sync(io_, read_to_end(**s));
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_EQ(mux_->num_streams(), 1u) << "our side is still open until we let go";
  // This resets the unique_ptr inside the result, which drops the stream.
  s->reset();
  EXPECT_EQ(mux_->num_streams(), 0u);
  // The session itself carries on.
  auto again = mux_->open_stream();
  ASSERT_TRUE(again);
  EXPECT_TRUE(run_sync(io_, read_to_end(**again)).bytes.empty());
  auto ended = exit_result();
  // The message is only evaluated when the check fails, so the empty optional is not dereferenced.
  EXPECT_FALSE(ended.has_value()) << (*ended ? "clean" : ended->error().chain_text());
}

}  // namespace
}  // namespace tarvonic::outbound::smux::mux
