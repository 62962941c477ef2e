/*
 * Carries one client's datagrams to an outbound socket and the replies back, in coroutines that
 * share one State on one strand. The handle's try_send fills the queue; run empties it and passes
 * each item to send_item, which has the dispatcher open a socket when none is held. Every opened
 * socket gets its own receive_replies loop, and keep_alive_ticks reports clients that had replies.
 * Either direction can give up the socket after a failure, so the coroutines look at stopped and
 * outbound_socket again after waiting. Stopping closes the queue at once and does the rest on the
 * strand.
 */
#include "association/udp_association.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/fakeip/fake_ip_pool.hpp"
#include "statistic/mon_socket.hpp"

namespace tarvonic::association {

namespace asio = boost::asio;
using statistic::MonProxySocket;

namespace {
// Errors, cancellation included, come back as an error_code in the result instead of being thrown.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The system's "no buffer space" error: the datagram is dropped and the socket kept.
bool is_no_buffer_space(const Error& e) {
  // The comparison relies on Error::text() being exactly the system's message. With a prefix added
  // to the text, this error would count as an ordinary failure and close the socket.
  static const std::string text = std::system_category().message(ENOBUFS);
  return e.text() == text;
}
}  // namespace

// Reserves n bytes or changes nothing. A failed exchange reloads used, so the limit is tested
// again with the current count.
bool QueueBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Compares n with what is left, because used + n could overflow; the min keeps the subtraction
    // from wrapping. With a limit of 10 and 6 used, 4 are left and 5 are refused.
    if (n > limit_ - std::min(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

// The caller must already have taken payload.size() bytes from the budget; the item only gives
// them back.
QueueItem::QueueItem(Address t, std::vector<std::uint8_t> p, std::shared_ptr<QueueBudget> budget)
    : target(std::move(t)), payload(std::move(p)), budget_(std::move(budget)) {}

QueueItem& QueueItem::operator=(QueueItem&& other) noexcept {
  if (this != &other) {
    // Done before payload is overwritten, since its size is the amount owed. Moving budget_ leaves
    // the other item owing nothing.
    if (budget_) budget_->give(payload.size());
    target = std::move(other.target);
    payload = std::move(other.payload);
    budget_ = std::move(other.budget_);
  }
  return *this;
}

QueueItem::~QueueItem() {
  if (budget_) budget_->give(payload.size());
}

// The task's state. The queue is thread-safe; everything below it is used on the strand only.
struct UdpAssociation::State {
  State(asio::any_io_executor ex, SocketAddr src, AssociationShared sh)
      : strand(asio::make_strand(ex)),
        queue(ex, kQueueCapacity),
        source(src),
        source_text(to_string(src)),
        shared(std::move(sh)),
        tick(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::experimental::concurrent_channel<void(boost::system::error_code, QueueItem)> queue;
  const SocketAddr source;
  const std::string source_text;
  const AssociationShared shared;

  bool stopped = false;
  asio::cancellation_signal cancel;
  asio::steady_timer tick;
  bool replied = false;
  // Null means the next datagram has to open a socket. receive_replies also compares against it to
  // learn whether its own socket is still current.
  std::shared_ptr<MonProxySocket> outbound_socket;
  std::shared_ptr<asio::cancellation_signal> reply_cancel;  // ends the receive loop of the socket

  const dispatcher::CoreContext& core() const { return *shared.core; }

  // Takes the socket away from the task and stops its receive loop.
  std::shared_ptr<MonProxySocket> take_socket() {
    if (reply_cancel) reply_cancel->emit(asio::cancellation_type::terminal);
    reply_cancel.reset();
    // The move leaves the member null, so a second call returns null and the next send_item opens
    // a new socket.
    return std::move(outbound_socket);
  }
};

namespace {

using State = UdpAssociation::State;

// A named reply sender is shown to the client as that name's fake address.
Address client_visible_sender(const State& st, Address from) {
  if (!from.is_domain() || !st.core().fake_ip_mode) return from;
  const auto& d = from.domain();
  auto ip =
      st.core().fake_ip_pool->with([&](fakeip::FakeIpPool& pool) { return pool.lookup(d.host); });
  return Address(SocketAddr(ip, d.port));
}

// A fake target goes out as its name; without a pair it goes to the fake address itself.
Address outbound_target(const State& st, Address target) {
  if (!st.core().fake_ip_mode || !target.is_socket()) return target;
  const SocketAddr addr = target.socket_addr();
  if (!addr.address().is_v4()) return target;
  auto mapping = dispatcher::map_fake_ip(*st.core().fake_ip_pool, addr.address().to_v4());
  if (!mapping.in_pool) return target;
  if (!mapping.name) {
    TV_DEBUG(kAssociationTarget, "{}", dispatcher::fake_record_missing(addr.address().to_v4()));
    return target;
  }
  return Address(std::move(*mapping.name), addr.port());
}

asio::awaitable<void> receive_replies(std::shared_ptr<State> st,
                                      std::shared_ptr<MonProxySocket> socket) {
  // By default a co_await after a cancellation throws. This loop must go on instead: take_socket
  // below cancels the loop itself, and the close still has to be awaited afterwards.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> buf;
  for (;;) {
    if (buf.empty()) buf.resize(kReplyBufferSize);
    auto got = co_await socket->recv_from(buf);
    // If send_item has already taken the socket after a failed send, this loop leaves without
    // logging a second error or closing again.
    if (st->stopped || st->outbound_socket != socket) co_return;
    if (!got) {
      TV_ERROR(kAssociationTarget, "udp relay {} <- ... failed, error: {}", st->source_text,
               got.error().text());
      auto failed = st->take_socket();
      if (auto closed = co_await failed->close(); !closed) {
        TV_DEBUG(kAssociationTarget, "udp relay {} <- ... closing socket failed, error: {}",
                 st->source_text, closed.error().text());
      }
      co_return;
    }
    const std::size_t n = got->first;
    TV_TRACE(kAssociationTarget, "udp relay {} <- {} received {} bytes", st->source_text,
             got->second.to_string(), n);
    // Set before the writer is tried, so a reply the writer refuses still renews the client's
    // entry.
    st->replied = true;
    Address from = client_visible_sender(*st, std::move(got->second));
    auto sent = co_await st->shared.writer->send_to(std::span(buf).first(n), from, st->source);
    if (st->stopped) co_return;
    if (sent) {
      TV_TRACE(kAssociationTarget, "udp relay {} <- {} with {} bytes", st->source_text,
               from.to_string(), n);
    } else {
      TV_WARN(kAssociationTarget,
              "udp failed to send back {} bytes to client {}, from target {}, error: {}", n,
              st->source_text, from.to_string(), sent.error().text());
    }
  }
}

// Once a second after replies, tells the inbound to renew this client's entry.
asio::awaitable<void> keep_alive_ticks(std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    st->tick.expires_at(next);
    (void)co_await st->tick.async_wait(kAwait);
    if (st->stopped) co_return;
    // A late tick does not cause a burst to catch up: due at second 10 but run at 13, the next one
    // is set for 13, not 11.
    next = std::max(next + kKeepAlivePeriod, std::chrono::steady_clock::now());
    if (!st->replied) continue;
    // When the channel takes nothing, replied stays true and the next tick tries again.
    if (st->shared.keepalive->try_send(boost::system::error_code{}, st->source)) {
      st->replied = false;
    } else {
      TV_DEBUG(kAssociationTarget, "udp relay {} keep-alive failed, channel full or closed",
               st->source_text);
    }
  }
}

// Routes the client's flow by the target of its datagram and opens the outbound socket.
asio::awaitable<bool> open_socket(const std::shared_ptr<State>& st, const QueueItem& item) {
  Session session = Session::new_udp(st->source, item.target, st->shared.inbound);
  auto datagram = co_await st->shared.dispatcher->dispatch_udp(session);
  if (st->stopped) co_return false;
  if (!datagram) {
    TV_ERROR(kAssociationTarget, "udp relay {} -> {} with {} bytes, error: {}", st->source_text,
             item.target.to_string(), item.payload.size(), datagram.error().text());
    co_return false;
  }
  auto socket =
      std::make_shared<MonProxySocket>(session.session_id, std::move(**datagram).split(),
                                       st->core().totals, st->source, session.destination);
  // Must be set before the receive loop starts, because the loop ends when this is not its own
  // socket.
  st->outbound_socket = socket;
  st->reply_cancel = std::make_shared<asio::cancellation_signal>();
  // The completion handler holds the signal, since take_socket drops the member while the loop may
  // still be using the slot.
  asio::co_spawn(st->strand, receive_replies(st, socket),
                 asio::bind_cancellation_slot(st->reply_cancel->slot(),
                                              [keep = st->reply_cancel](std::exception_ptr) {}));
  co_return true;
}

// The item lives in this frame until the send has finished, so its payload stays valid and its
// bytes stay counted in the budget until then. A failed open drops it.
asio::awaitable<void> send_item(const std::shared_ptr<State>& st, QueueItem item) {
  if (!st->outbound_socket) {
    bool opened = co_await open_socket(st, item);
    if (!opened) co_return;
  }
  // A copy of its own, because the receive loop may take the member while the send below is
  // waiting.
  std::shared_ptr<MonProxySocket> socket = st->outbound_socket;
  if (!socket) co_return;
  const Address target = outbound_target(*st, std::move(item.target));
  const std::size_t n = item.payload.size();
  auto sent = co_await socket->send_to(item.payload, target);
  if (sent || st->stopped) co_return;
  if (is_no_buffer_space(sent.error())) {
    TV_WARN(kAssociationTarget, "{} -> {} sending {} bytes dropped caused by: {}", st->source_text,
            target.to_string(), n, sent.error().text());
    co_return;
  }
  TV_DEBUG(kAssociationTarget, "{} -> {} sending {} bytes failed, error: {}", st->source_text,
           target.to_string(), n, sent.error().text());
  if (st->outbound_socket == socket) st->take_socket();
  if (auto closed = co_await socket->close(); !closed) {
    TV_DEBUG(kAssociationTarget, "{} -> {} closing socket failed, error: {}", st->source_text,
             target.to_string(), closed.error().text());
  }
}

// Runs when the task's frame goes, after a normal end or a cancellation.
struct ClosingStep {
  std::shared_ptr<State> st;
  ~ClosingStep() {
    TV_DEBUG(kAssociationTarget, "udp association for {} is closed", st->source_text);
    // Posted: the frame may be going because the runtime itself is being torn down.
    asio::post(st->strand, [st = st] {
      // Also ends keep_alive_ticks, which runs detached and would otherwise hold the state for
      // good.
      st->stopped = true;
      st->tick.cancel();
      st->take_socket();
    });
  }
};

asio::awaitable<void> run(std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ClosingStep closing{st};
  asio::co_spawn(st->strand, keep_alive_ticks(st), asio::detached);
  for (;;) {
    auto [ec, item] = co_await st->queue.async_receive(kAwait);
    // Checked before ec, so a wait ended by stop() leaves without the channel closed line.
    if (st->stopped) co_return;
    if (ec) {
      TV_TRACE(kAssociationTarget, "udp association for {} -> ... channel closed", st->source_text);
      co_return;
    }
    // Awaited before the next receive: datagrams leave in queue order, and those behind wait in
    // the queue while a socket opens.
    co_await send_item(st, std::move(item));
    if (st->stopped) co_return;
  }
}

}  // namespace

UdpAssociation UdpAssociation::spawn(asio::any_io_executor executor, SocketAddr source,
                                     AssociationShared shared) {
  auto st = std::make_shared<State>(std::move(executor), source, std::move(shared));
  asio::co_spawn(st->strand, run(st),
                 asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
  return UdpAssociation(std::move(st));
}

UdpAssociation& UdpAssociation::operator=(UdpAssociation&& other) noexcept {
  if (this != &other) {
    // The task held so far is ended first, since this handle is about to lose its state.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

UdpAssociation::~UdpAssociation() { stop(); }

void UdpAssociation::stop() {
  if (!state_) return;
  auto st = std::move(state_);
  // The channel may be closed from the calling thread, and later sends are refused at once. The
  // remaining state belongs to the strand, hence the post.
  st->queue.close();
  asio::post(st->strand, [st] {
    // Set before the cancellations, so every coroutine they wake finds it true.
    st->stopped = true;
    st->cancel.emit(asio::cancellation_type::terminal);
    st->tick.cancel();
    st->take_socket();
  });
}

Result<void> UdpAssociation::try_send(QueueItem item) {
  // A handle without state, moved from or stopped, gives the same error as a full queue. The
  // refused item is destroyed on return and gives its bytes back.
  if (!state_ || !state_->queue.try_send(boost::system::error_code{}, std::move(item))) {
    return fail(ErrorKind::Other, std::string(kRelayChannelFull));
  }
  return {};
}

}  // namespace tarvonic::association
