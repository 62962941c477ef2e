/*
 * Lets many QUIC connections share one UDP socket. A receive loop on the strand reads datagrams in
 * batches, routes each by its destination connection ID and flushes the connections it touched
 * once the batch is done. In the other direction, connections call `send`, and those the socket
 * turns away are remembered and woken when it becomes writable. The ID table and the blocked list
 * hold weak references, so the endpoint does not keep a connection alive.
 */
#include "outbound/quic/quic_endpoint.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/workers.hpp"
#include "dravik-tracing/log.hpp"
#include "outbound/quic/quic_connection.hpp"

namespace tarvonic::outbound::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kLog = "tarvonic::proxy::quic::endpoint";
// Datagrams taken in one turn before the connections that got them send their answers.
constexpr int kReceiveBatch = 64;
// Larger than the biggest UDP payload, so a received datagram is not cut short.
constexpr std::size_t kMaxDatagram = 65536;

// The length is passed explicitly because an ID is raw bytes and may contain zeros.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

QuicEndpoint::QuicEndpoint(udp::socket socket)
    : strand_(serial_executor(socket.get_executor())),
      socket_(std::make_shared<udp::socket>(std::move(socket))) {}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(udp::socket socket) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return fail(Error::from_code(ec));
  // The batch reads and `send_to` are synchronous calls on the strand; they must report
  // `would_block` at once rather than stall every connection there.
  socket.non_blocking(true, ec);
  if (ec) return fail(Error::from_code(ec));
  auto* raw = new QuicEndpoint(std::move(socket));
  raw->local_ = local;
  raw->fd_ = raw->socket_->native_handle();
  // Freed on the strand, so no receive or send of the endpoint runs while it goes.
  std::shared_ptr<QuicEndpoint> endpoint(raw, [](QuicEndpoint* e) {
    // The strand is copied out first because the posted handler may free the endpoint, and its
    // member, while `post` is still using it.
    Strand strand = e->strand_;
    asio::post(strand, [owned = std::unique_ptr<QuicEndpoint>(e)]() mutable {
      boost::system::error_code ignored;
      owned->socket_->close(ignored);
      owned.reset();
    });
  });
  // The loop gets only a weak reference to the endpoint, since a strong one would keep it from
  // ever being freed. It shares the socket, which its pending receive needs.
  asio::co_spawn(endpoint->strand_, receive_loop(endpoint, endpoint->socket_), asio::detached);
  return endpoint;
}

asio::awaitable<void> QuicEndpoint::receive_loop(std::weak_ptr<QuicEndpoint> weak,
                                                 std::shared_ptr<udp::socket> socket) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
    // Locked anew for each batch and dropped at the end of the iteration, so no strong reference
    // is held during the wait.
    auto self = weak.lock();
    if (!self || !socket->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // ICMP errors surface here on Linux; the transport's timers deal with a dead path.
      TV_TRACE(kLog, "[QUIC] endpoint receive error: {}", ec.message());
      continue;
    }
    // Strong references keep each connection alive until its flush, and each is listed once
    // however many datagrams it got.
    std::vector<std::shared_ptr<QuicConnection>> touched;
    auto take = [&](std::size_t len) {
      if (auto conn = self->dispatch({buf.data(), len}, from)) {
        if (std::find(touched.begin(), touched.end(), conn) == touched.end()) {
          touched.push_back(std::move(conn));
        }
      }
    };
    take(n);
    // Starts at 1 because the awaited datagram counts, giving at most 64 per turn. Each one is
    // dispatched before the next read overwrites `buf` and `from`; an empty socket ends the batch
    // through `more_ec`.
    for (int i = 1; i < kReceiveBatch; ++i) {
      boost::system::error_code more_ec;
      std::size_t more = socket->receive_from(asio::buffer(buf), from, 0, more_ec);
      if (more_ec) break;
      take(more);
    }
    for (auto& conn : touched) conn->flush();
  }
}

std::shared_ptr<QuicConnection> QuicEndpoint::dispatch(std::span<const std::uint8_t> data,
                                                       const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  // Short-header packets do not carry the length of their connection ID, so `kCidLen` has to match
  // the length of the IDs registered here. A packet that fails to decode is dropped.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return nullptr;
  auto it = connections_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == connections_.end()) return nullptr;
  // An entry can outlast its connection, so an expired one is treated like an unknown ID.
  auto conn = it->second.lock();
  if (!conn) return nullptr;
  conn->on_datagram(data, from);
  return conn;
}

// A connection may be registered under several IDs; adding an ID that is already present replaces
// its entry.
void QuicEndpoint::add_cid(const ngtcp2_cid& cid, std::weak_ptr<QuicConnection> conn) {
  connections_[cid_key(cid.data, cid.datalen)] = std::move(conn);
}

void QuicEndpoint::remove_cid(const ngtcp2_cid& cid) {
  connections_.erase(cid_key(cid.data, cid.datalen));
}

// False means the datagram was not sent: the caller must keep it and try again from `on_writable`.
// True means it needs no retry here, even if it was lost.
bool QuicEndpoint::send(std::span<const std::uint8_t> data, const udp::endpoint& to,
                        const std::weak_ptr<QuicConnection>& conn) {
  boost::system::error_code ec;
  socket_->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::no_buffer_space) {
    // Weak pointers have no equality operator, so two count as the same when neither orders before
    // the other. This also works once the connection has expired.
    bool listed = std::any_of(blocked_.begin(), blocked_.end(), [&](const auto& w) {
      return !w.owner_before(conn) && !conn.owner_before(w);
    });
    if (!listed) blocked_.push_back(conn);
    wait_writable();
    return false;
  }
  // Any other failure loses the datagram, as the network may; recovery resends it.
  if (ec)
    TV_TRACE(kLog, "[QUIC] endpoint send to {} error: {}", to.address().to_string(), ec.message());
  return true;
}

void QuicEndpoint::wait_writable() {
  // One wait serves all blocked connections.
  if (write_wait_pending_) return;
  write_wait_pending_ = true;
  // The handler holds only the socket; the endpoint may be gone when it runs.
  std::weak_ptr<udp::socket> weak_socket = socket_;
  socket_->async_wait(
      udp::socket::wait_write,
      asio::bind_executor(strand_, [this, weak_socket](boost::system::error_code ec) {
        auto socket = weak_socket.lock();
        // The endpoint's deleter closes the socket on this strand just before freeing the object,
        // so `this` must not be touched until these checks pass.
        if (!socket || ec == asio::error::operation_aborted || !socket->is_open()) return;
        // The flag is cleared and the list moved out before the callbacks, because `on_writable`
        // may call `send` and block again. That must start a new wait and add to a fresh list, not
        // the one being walked.
        write_wait_pending_ = false;
        auto blocked = std::move(blocked_);
        blocked_.clear();
        for (auto& weak : blocked) {
          if (auto conn = weak.lock()) conn->on_writable();
        }
      }));
}

}  // namespace tarvonic::outbound::quic
