// What a cancellation does to the waits of an exchange: the body under a time limit, its checked
// waits and the TCP connect. The hard case is a cancellation that arrives while the body has an
// operation done but not yet resumed: Asio records it and delivers it to nothing.

#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include "dravik/dns/transport/time_limit.hpp"
#include "dravik/net/sys.hpp"
#include "dravik/net/tcp.hpp"
#include "dravik/tests/dns_transport_support.hpp"

namespace tarvonic::dns {
namespace {

using namespace dns::testing;
using asio::steady_timer;

constexpr auto kNever = steady_timer::time_point::max();

// Waits for `first`, then for `second` with the given token; true when `second` was cut short.
template <class SecondToken>
asio::awaitable<Result<bool>> two_waits(steady_timer& first, steady_timer& second,
                                        SecondToken token) {
  co_await first.async_wait(transport::use_checked);
  auto [ec] = co_await second.async_wait(token);
  co_return ec == asio::error::operation_aborted;
}

class CancellationTest : public AsioTest {
 protected:
  // Once the body waits for `first`, ends that wait and cancels the caller in one handler: the
  // cancellation arrives after the wait is done and before the body resumes.
  void cancel_between_waits() {
    asio::post(io, [this] {
      if (first.cancel() == 0) return cancel_between_waits();
      outer.emit(asio::cancellation_type::terminal);
    });
  }
  // Cancels the caller a little later, when it waits for something that never comes.
  void cancel_later() {
    later.async_wait(
        [this](boost::system::error_code) { outer.emit(asio::cancellation_type::terminal); });
  }

  steady_timer first{io, kNever};
  steady_timer second{io, kNever};
  steady_timer later{io, 100ms};
  asio::cancellation_signal outer;
};

TEST_F(CancellationTest, CancellationBetweenWaitsEndsTheNextCheckedWait) {
  cancel_between_waits();
  auto result = run(transport::run_with_limit(two_waits(first, second, transport::use_checked), 1h),
                    10s, outer.slot());
  ASSERT_TRUE(result) << "the body ends before its limit";
  ASSERT_TRUE(*result) << result->error().text();
  EXPECT_TRUE(**result);
}

TEST_F(CancellationTest, TheDeadlineEndsABodyThatMissedTheCancellation) {
  cancel_between_waits();
  // An unchecked wait lets the recorded cancellation go by; the limit still holds.
  auto result = run(transport::run_with_limit(
                        two_waits(first, second, asio::as_tuple(asio::use_awaitable)), 200ms),
                    10s, outer.slot());
  EXPECT_FALSE(result) << "reported as the limit passing";
}

TEST_F(CancellationTest, ACancelledBodyDoesNotWaitForTheDeadline) {
  first.expires_at(steady_timer::time_point::min());
  cancel_later();
  auto result = run(transport::run_with_limit(two_waits(first, second, transport::use_checked), 1h),
                    10s, outer.slot());
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_TRUE(**result);
}

// The connect's error, if any, of a caller that takes errors, not exceptions, for cancellation.
asio::awaitable<std::optional<Error>> connect_after(steady_timer& first,
                                                    asio::ip::tcp::endpoint target,
                                                    net::SocketOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await first.async_wait(asio::as_tuple(asio::use_awaitable));
  auto connected = co_await net::connect_tcp(target, options);
  if (connected) co_return std::nullopt;
  co_return connected.error();
}

TEST_F(CancellationTest, ConnectSeesACancellationRecordedBeforeIt) {
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  cancel_between_waits();
  auto error = run(connect_after(first, listener.local_endpoint(), {}), 10s, outer.slot());
  ASSERT_TRUE(error) << "connected after the cancellation";
  EXPECT_EQ(error->text(), "Operation canceled");
}

TEST_F(CancellationTest, CancellingAConnectEndsItBeforeItsLimit) {
  // A listener that never accepts, with its queue filled, drops further SYNs.
  asio::ip::tcp::acceptor listener(io);
  listener.open(asio::ip::tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  auto target = listener.local_endpoint();
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io);
    fillers.back().assign(asio::ip::tcp::v4(),
                          net::open_socket(net::Family::V4, SOCK_STREAM).value());
    ::connect(fillers.back().native_handle(), target.data(), target.size());
  }
  net::SocketOptions options;
  options.connect_timeout = 1h;
  first.expires_at(steady_timer::time_point::min());
  cancel_later();
  auto error = run(connect_after(first, target, options), 10s, outer.slot());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "Operation canceled");
}

}  // namespace
}  // namespace tarvonic::dns
