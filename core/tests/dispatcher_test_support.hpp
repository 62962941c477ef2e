/*
 * Builds a dispatcher on in-memory parts, so tests can script the outbound side and inspect what
 * reaches each end. A TestCore holds the shared state, and dispatchers are made from it with rules
 * and a map of outbounds. Streams can go through a real direct connector that counts them. For
 * datagrams, each successful open creates one end object, shared by the connector, the two socket
 * halves and the test: sends are recorded there, and replies pushed there come out of the
 * receiving half. Mutexes and atomics guard this shared state, and accessors return copies, so a
 * test can look while coroutines run.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "association/udp_reply_writer.hpp"
#include "common/async.hpp"
#include "component/dialer/dial_options.hpp"
#include "context/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik/fakeip/fake_ip_pool.hpp"
#include "dravik/net/ip_net.hpp"
#include "outbound/direct/direct_connector.hpp"
#include "outbound/direct/stream_adapter.hpp"
#include "outbound/trojanx/session_manager.hpp"
#include "router/router.hpp"
#include "router_test_support.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaits with this token return the error code as the first tuple element instead of throwing,
// which is why callers unpack the result with structured bindings.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A loopback address with a port of the system's choice.
inline tcp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// A view without a copy: the text must outlive the span.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string as_text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::shared_ptr<fakeip::SharedFakeIpPool> default_pool() {
  auto pool =
      fakeip::FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net("198.18.0.0/16"), false);
  EXPECT_TRUE(pool);
  return std::make_shared<fakeip::SharedFakeIpPool>(std::move(*pool));
}

// The shared state of one test instance, with a resolver that answers from a table.
struct TestCore {
  // The same object is registered in the context below, so a test can reach the resolver its core
  // uses through this member.
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<dispatcher::CoreContext> core = std::make_shared<dispatcher::CoreContext>();

  explicit TestCore(bool fake_ip_mode) {
    auto context = std::make_shared<Context>();
    EXPECT_TRUE(Context::set_dns_resolver(context, resolver));
    core->context = std::move(context);
    core->totals = std::make_shared<statistic::TrafficTotals>();
    core->fake_ip_pool = default_pool();
    core->fake_ip_mode = fake_ip_mode;
    core->dial = std::make_shared<const outbound::DialOptions>();
  }

  // The fake address the pool hands out for `host`.
  asio::ip::address_v4 fake_ip(const std::string& host) {
    // Asks the core's own pool, so the address comes from the same state the dispatcher works
    // with.
    return core->fake_ip_pool->with([&](fakeip::FakeIpPool& p) { return p.lookup(host); });
  }
};

inline std::shared_ptr<router::Router> make_router(std::vector<router::RuleLine> rules) {
  auto built = router::Router::create_at(
      geoip_fixture_dir(), std::make_shared<const std::vector<router::RuleLine>>(std::move(rules)));
  EXPECT_TRUE(built) << built.error().text();
  // A failed build is recorded as a test failure with its text, and the caller gets null.
  return built ? *built : nullptr;
}

// Dispatchers made from the same TestCore share its core, but each gets its own router and session
// manager.
inline std::shared_ptr<dispatcher::Dispatcher> make_dispatcher(const TestCore& tc,
                                                               std::vector<router::RuleLine> rules,
                                                               app::OutboundMap outbounds) {
  return std::make_shared<dispatcher::Dispatcher>(
      tc.core, make_router(std::move(rules)), std::move(outbounds),
      std::make_shared<outbound::trojanx::SessionManager>());
}

// The "DIRECT" outbound, counting its connections.
class LoopbackConnector final : public outbound::OutboundConnector {
 public:
  std::atomic<int> streams{0};

  outbound::awaitable<Result<outbound::ProxyStreamPtr>> connect_stream(
      const std::shared_ptr<Context>& context, const Session& session,
      const outbound::DialOptions& dial) override {
    // Counted when the call is made, before the connection is tried, so failed attempts count too.
    // Datagram opens are not counted.
    ++streams;
    return direct_.connect_stream(context, session, dial);
  }
  outbound::awaitable<Result<outbound::OutboundDatagramPtr>> connect_datagram(
      const std::shared_ptr<Context>& context, const Session& session,
      const outbound::DialOptions& dial) override {
    return direct_.connect_datagram(context, session, dial);
  }

 private:
  outbound::direct::DirectConnector direct_;
};

// An accepted connection as the inbounds hand it to the dispatcher.
using InboundStream = outbound::direct::StreamAdapter<tcp::socket>;

// Waits until `pred` holds, checking every few milliseconds, for at most `limit`.
inline asio::awaitable<bool> eventually(const std::function<bool()>& pred,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns without
  // waiting, and one that came true during the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(kAwait);
  }
  co_return true;
}

// One outbound datagram socket of the tests, seen from both of its halves: what was sent, the
// replies the test pushes, scripted send failures and whether any half is still alive.
struct DatagramEnd {
  // The channel buffers up to 64 replies, so a test can push some before the receiving half starts
  // to wait.
  explicit DatagramEnd(asio::any_io_executor ex) : replies(ex, 64) {}

  void reply(std::string data, Address from) {
    replies.try_send(boost::system::error_code{}, std::move(data), std::move(from));
  }
  // Returns a copy taken under the lock, which stays valid while further sends are recorded.
  std::vector<std::pair<Address, std::string>> sends() {
    std::lock_guard lock(mutex);
    return sent;
  }
  void fail_next_send(Error e) {
    std::lock_guard lock(mutex);
    // Each queued error fails one later send, in the order queued.
    send_failures.push_back(std::move(e));
  }

  std::mutex mutex;
  std::vector<std::pair<Address, std::string>> sent;
  std::deque<Error> send_failures;
  // Raised and lowered by the constructors and destructors of the halves: 2 after a split, 0 once
  // both are destroyed. A test can wait for 0 to see that a socket was let go.
  std::atomic<int> live_halves{0};
  // Set when the sending half is closed explicitly; destroying the half does not set it.
  std::atomic<bool> closed{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, Address)>
      replies;
};

class FakeRecvHalf final : public outbound::OutboundDatagramRecvHalf {
 public:
  explicit FakeRecvHalf(std::shared_ptr<DatagramEnd> end) : end_(std::move(end)) {
    ++end_->live_halves;
  }
  ~FakeRecvHalf() override { --end_->live_halves; }
  outbound::awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf) override {
    // Suspends until the test pushes a reply. A channel error, such as a cancelled wait, is
    // returned as a failed result.
    auto [ec, data, from] = co_await end_->replies.async_receive(kAwait);
    if (ec) co_return fail(Error::from_code(ec));
    // Behaves like a datagram socket with a short buffer: a 10-byte reply read into 4 bytes gives
    // 4, and the other 6 are lost.
    const std::size_t n = std::min(data.size(), buf.size());
    std::copy_n(data.begin(), n, buf.begin());
    co_return std::pair<std::size_t, Address>{n, from};
  }

 private:
  std::shared_ptr<DatagramEnd> end_;
};

class FakeSendHalf final : public outbound::OutboundDatagramSendHalf {
 public:
  explicit FakeSendHalf(std::shared_ptr<DatagramEnd> end) : end_(std::move(end)) {
    ++end_->live_halves;
  }
  ~FakeSendHalf() override { --end_->live_halves; }
  outbound::awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                   const Address& target) override {
    std::lock_guard lock(end_->mutex);
    // A scripted failure takes the place of the send, so that datagram is not recorded. With two
    // failures queued, three sends leave only the third in `sent`.
    if (!end_->send_failures.empty()) {
      Error e = end_->send_failures.front();
      end_->send_failures.pop_front();
      co_return fail(std::move(e));
    }
    end_->sent.emplace_back(target, as_text(buf));
    co_return buf.size();
  }
  outbound::awaitable<Result<void>> close() override {
    end_->closed = true;
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<DatagramEnd> end_;
};

// The unsplit socket. It does not count as a live half; the count starts when split() makes the
// two halves over the same end.
class FakeDatagram final : public outbound::OutboundDatagram {
 public:
  explicit FakeDatagram(std::shared_ptr<DatagramEnd> end) : end_(std::move(end)) {}
  outbound::DatagramHalves split() && override {
    return {std::make_unique<FakeRecvHalf>(end_), std::make_unique<FakeSendHalf>(end_)};
  }

 private:
  std::shared_ptr<DatagramEnd> end_;
};

// Opens fake datagram sockets; can refuse the next few opens and hold opens back until the
// test lets them go (a held open gives up when cancelled).
class DatagramConnector final : public outbound::OutboundConnector {
 public:
  std::atomic<int> fail_next{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> saw_cancel{false};

  // Counts every datagram open, including those later refused or cancelled, because the session is
  // stored first. Ends exist only for successful opens: with fail_next at 1, two opens give
  // calls() of 2 but one end, and end(0) belongs to the second open.
  int calls() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sessions_.size());
  }
  std::vector<Session> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::vector<std::shared_ptr<DatagramEnd>> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::shared_ptr<DatagramEnd> end(std::size_t i) {
    std::lock_guard lock(mutex_);
    // Null until that many opens have succeeded, so a test can poll for it.
    return i < ends_.size() ? ends_[i] : nullptr;
  }

  outbound::awaitable<Result<outbound::ProxyStreamPtr>> connect_stream(
      const std::shared_ptr<Context>&, const Session&, const outbound::DialOptions&) override {
    co_return fail(ErrorKind::Unsupported, "no streams here");
  }
  outbound::awaitable<Result<outbound::OutboundDatagramPtr>> connect_datagram(
      const std::shared_ptr<Context>&, const Session& session,
      const outbound::DialOptions&) override {
    {
      // The inner scope releases the lock before the first co_await; held across one, it would
      // block the test's accessors while the open is suspended.
      std::lock_guard lock(mutex_);
      sessions_.push_back(session);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Polls the flag every 5 ms, so clearing `hold` releases a waiting open at its next wake-up.
    while (hold) {
      timer.expires_after(std::chrono::milliseconds(5));
      auto [ec] = co_await timer.async_wait(kAwait);
      // A cancellation that came while the timer's completion was queued reached no wait.
      const bool stopped = co_await common::cancelled();
      if (ec || stopped) {
        saw_cancel = true;
        co_return fail(ErrorKind::Interrupted, "open cancelled");
      }
    }
    // Checked after the hold, so an open that was cancelled while held uses up no refusal.
    if (fail_next > 0) {
      --fail_next;
      co_return fail(ErrorKind::Other, "relay refused");
    }
    // The reply channel runs on the executor of the coroutine that opened the socket.
    auto end = std::make_shared<DatagramEnd>(ex);
    {
      std::lock_guard lock(mutex_);
      ends_.push_back(end);
    }
    co_return std::make_unique<FakeDatagram>(end);
  }

 private:
  std::mutex mutex_;
  std::vector<Session> sessions_;
  std::vector<std::shared_ptr<DatagramEnd>> ends_;
};

// The inbound side of the tests: keeps every reply; with `refuse_domains` a domain sender fails
// as on the tun device.
class RecordingWriter final : public association::UdpReplyWriter {
 public:
  struct Reply {
    std::string data;
    Address from;
    SocketAddr to;
  };
  explicit RecordingWriter(bool refuse_domains = false) : refuse_domains_(refuse_domains) {}

  std::vector<Reply> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  asio::awaitable<Result<void>> send_to(std::span<const std::uint8_t> data, const Address& from,
                                        const SocketAddr& to) override {
    // A refused reply is not recorded, so replies() lists only those that were accepted.
    if (refuse_domains_ && from.is_domain()) {
      co_return fail(ErrorKind::InvalidInput, "tun destination must not be an domain name address");
    }
    std::lock_guard lock(mutex_);
    // The bytes are copied, since the span only borrows the caller's buffer.
    replies_.push_back(Reply{as_text(data), from, to});
    co_return Result<void>{};
  }

 private:
  bool refuse_domains_;
  std::mutex mutex_;
  std::vector<Reply> replies_;
};

}  // namespace tarvonic::testing
