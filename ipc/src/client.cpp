#include "zyvra/ipc/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "frame_stream.hpp"
#include "socket_util.hpp"
#include "zyvra/ipc/codec.hpp"
#include "zyvra/ipc/peer_check.hpp"

namespace zyvra::ipc {

namespace {

// A reply frame never has to wait behind a half-sent one for long; the server's own limit is
// of the same order.
constexpr auto kFrameRestLimit = std::chrono::seconds(10);
// A full backlog answers at once; the connect is retried at this pace until its limit.
constexpr auto kBacklogRetry = std::chrono::milliseconds(10);

Result<tarvonic::common::UniqueFd> connect_socket(const std::filesystem::path& path,
                                                  std::chrono::milliseconds limit) {
  auto addr = detail::unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  tarvonic::common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(Error::from_errno("socket", errno));

  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    auto now = std::chrono::steady_clock::now();
    if (err == EAGAIN) {
      if (now >= deadline) {
        return std::unexpected(Error{ErrorKind::TimedOut, "connect " + path.string()});
      }
      std::this_thread::sleep_for(kBacklogRetry);
      continue;
    }
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (ready == 0) {
        return std::unexpected(Error{ErrorKind::TimedOut, "connect " + path.string()});
      }
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (ready < 0 || so_error != 0) {
        return std::unexpected(
            Error::from_errno("connect " + path.string(), ready < 0 ? errno : so_error));
      }
      break;
    }
    return std::unexpected(Error::from_errno("connect " + path.string(), err));
  }
  if (auto r = detail::set_nonblocking(fd.get(), false); !r) return std::unexpected(r.error());
  return fd;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::connect(ClientOptions options) {
  auto fd = connect_socket(options.socket_path, options.connect_limit);
  if (!fd) return std::unexpected(fd.error());
  auto peer = peer_credentials(fd->get());
  if (!peer) return std::unexpected(peer.error());
  if (peer->uid != options.server_uid) {
    return std::unexpected(Error{ErrorKind::PeerRefused, "the socket is served by uid " +
                                                             std::to_string(peer->uid) + ", not " +
                                                             std::to_string(options.server_uid)});
  }
  if (auto r = detail::set_send_limit(fd->get(), options.call_limit); !r) {
    return std::unexpected(r.error());
  }
  std::unique_ptr<Client> client(new Client(std::move(options)));
  client->fd_ = fd->release();
  try {
    // Under the lock the reader takes before it ends, so `reader_` is set before any use.
    std::lock_guard lock(client->mutex_);
    client->reader_ = std::thread([c = client.get()] { c->read_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{ErrorKind::System, std::string("thread: ") + e.what()});
  }
  return client;
}

Client::~Client() {
  {
    std::lock_guard lock(mutex_);
    valid_ = false;
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) {
    // Destroyed from its own invalidation callback: the reader has nothing left to do.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  fail_pending(Error{ErrorKind::Closed, "the client was closed"});
  if (fd_ >= 0) ::close(fd_);
}

bool Client::valid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

void Client::invalidate() { ::shutdown(fd_, SHUT_RDWR); }

Result<std::uint64_t> Client::write_call(std::string_view sel, std::vector<Argument> args,
                                         bool wanted, std::promise<Result<Value>>* pending) {
  std::lock_guard write_lock(write_mutex_);
  // The id is taken under the write lock, so ids leave in rising order as the server requires.
  Call call{next_id_, std::string(sel), std::move(args), wanted};
  auto frame = encode_call(call);
  if (!frame) return std::unexpected(frame.error());
  {
    std::lock_guard lock(mutex_);
    if (!valid_) return std::unexpected(Error{ErrorKind::Closed, "the connection has ended"});
    if (pending) pending_.emplace(call.id, std::move(*pending));
  }
  ++next_id_;
  if (auto r = detail::write_all(fd_, *frame); !r) {
    {
      std::lock_guard lock(mutex_);
      pending_.erase(call.id);
    }
    ::shutdown(fd_, SHUT_RDWR);  // a frame may be half out: the stream is unusable
    return std::unexpected(r.error());
  }
  return call.id;
}

Result<Value> Client::call(std::string_view sel, std::vector<Argument> args,
                           std::optional<std::chrono::milliseconds> limit) {
  std::promise<Result<Value>> promise;
  auto future = promise.get_future();
  auto id = write_call(sel, std::move(args), true, &promise);
  if (!id) return std::unexpected(id.error());
  if (future.wait_for(limit.value_or(options_.call_limit)) == std::future_status::ready) {
    return future.get();
  }
  {
    std::lock_guard lock(mutex_);
    // The reply may have come just now; a later one is dropped by the reader.
    if (pending_.erase(*id) == 0) return future.get();
  }
  return std::unexpected(
      Error{ErrorKind::TimedOut, "no reply to \"" + std::string(sel) + "\" in time"});
}

Result<void> Client::send(std::string_view sel, std::vector<Argument> args) {
  auto id = write_call(sel, std::move(args), false, nullptr);
  if (!id) return std::unexpected(id.error());
  return {};
}

void Client::read_loop() {
  detail::FrameStream stream(fd_, kFrameRestLimit);
  Error end{ErrorKind::Closed, "end of stream"};
  while (true) {
    auto body = stream.read();
    if (!body) {
      end = body.error();
      break;
    }
    auto reply = decode_reply(*body);
    if (!reply) {
      end = reply.error();
      break;
    }
    std::lock_guard lock(mutex_);
    auto it = pending_.find(reply->id);
    if (it == pending_.end()) continue;  // timed out, or never asked
    it->second.set_value(std::move(reply->value));
    pending_.erase(it);
  }
  bool was_valid = false;
  {
    std::lock_guard lock(mutex_);
    was_valid = valid_;
    valid_ = false;
  }
  ::shutdown(fd_, SHUT_RDWR);
  // Whatever ended the stream, to a waiting caller the connection is gone.
  fail_pending(Error{ErrorKind::Closed, "the connection ended: " + end.text});
  // The last use of this object: the callback may destroy the client.
  if (was_valid && options_.invalidated) {
    auto invalidated = options_.invalidated;
    invalidated();
  }
}

void Client::fail_pending(const Error& error) {
  std::map<std::uint64_t, std::promise<Result<Value>>> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (auto& [id, promise] : pending) promise.set_value(std::unexpected(error));
}

}  // namespace zyvra::ipc
