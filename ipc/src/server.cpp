/*
 * Accepts local connections on a Unix socket and passes their calls to a handler. One acceptor
 * thread checks each peer's uid and its share of connections, then starts a worker thread that
 * reads frames, decodes calls and hands each over with a Responder. Workers, responders and the
 * server share a Connection, whose mutex orders replies against invalidation. Where both locks are
 * held, workers_mutex_ is taken before a connection's mutex. stop() ends the acceptor first, then
 * the connections, then waits for the workers.
 */
#include "zyvra/ipc/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "frame_stream.hpp"
#include "socket_util.hpp"
#include "zyvra/ipc/codec.hpp"

namespace zyvra::ipc {

namespace {

// Other users may pass through the folder to the socket but can't list or change it.
constexpr mode_t kFolderMode = 0711;
constexpr mode_t kSocketMode = 0666;
// A pause after an accept failure such as running out of descriptors, so the loop does not spin.
constexpr int kAcceptPauseMs = 100;

// Creates just the last folder of the path; a missing parent is an error. An existing one is
// examined with lstat, so a symbolic link to a folder is refused too.
Result<void> prepare_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    if (errno != EEXIST) return std::unexpected(Error::from_errno("mkdir " + dir.string(), errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      return std::unexpected(Error::from_errno("lstat " + dir.string(), errno));
    }
    // Whoever may write the folder could swap the socket: it must be ours alone.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::unexpected(Error{
          ErrorKind::InvalidInput,
          "socket folder is not a folder of this user that only it may write: " + dir.string()});
    }
  }
  // mkdir's mode is cut by the umask, so it is set again here.
  if (::chmod(dir.c_str(), kFolderMode) != 0) {
    return std::unexpected(Error::from_errno("chmod " + dir.string(), errno));
  }
  return {};
}

// An old socket file is removed; a live server there, or any other kind of file, is an error.
Result<void> clear_old_socket(const std::filesystem::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::from_errno("lstat " + path.string(), errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(
        Error{ErrorKind::InvalidInput, "not a socket, left in place: " + path.string()});
  }
  tarvonic::common::UniqueFd probe(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return std::unexpected(Error::from_errno("socket", errno));
  // The probe does not block, so a live server with a full queue answers EAGAIN; that counts as
  // listening just as a successful connect does.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ||
      errno == EAGAIN) {
    return std::unexpected(
        Error{ErrorKind::InvalidInput, "another server listens at " + path.string()});
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::from_errno("unlink " + path.string(), errno));
  }
  return {};
}

}  // namespace

Connection::Connection(int fd, std::uint64_t id, PeerCredentials peer)
    : fd_(fd), id_(id), peer_(peer) {}

// The descriptor is closed only when the last holder lets go. A Responder kept by a handler thus
// can't write to a number that has since been reused for another file.
Connection::~Connection() { ::close(fd_); }

bool Connection::valid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

void Connection::invalidate() {
  std::lock_guard lock(mutex_);
  valid_ = false;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the connection's reader
}

// The mutex is held for the whole write, so replies from different threads can't mix their bytes.
// After a failed write part of a frame may be out, and the peer could no longer find the next one,
// so the connection ends.
bool Connection::send_reply(const Reply& reply) {
  auto frame = encode_reply(reply);
  if (!frame) return false;
  std::lock_guard lock(mutex_);
  if (!valid_) return false;
  if (!detail::write_all(fd_, *frame)) {
    valid_ = false;
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  return true;
}

// Copies of a Responder share the sent_ flag through the pointer, so one reply goes out however
// many copies exist.
Responder::Responder(std::shared_ptr<Connection> connection, std::uint64_t id, bool wanted)
    : connection_(std::move(connection)),
      id_(id),
      wanted_(wanted),
      sent_(std::make_shared<std::atomic<bool>>(false)) {}

bool Responder::send(const Value& value) const {
  // The exchange lets the first caller through and turns later ones away, also when the first
  // one's write then fails.
  if (!wanted_ || sent_->exchange(true)) return false;
  return connection_->send_reply(Reply{id_, value});
}

// The acceptor starts last, once both descriptors are ready. An early return destroys the server,
// and its destructor runs stop(), which closes what was opened so far.
Result<std::unique_ptr<Server>> Server::start(ServerOptions options, ServerHandler& handler) {
  std::unique_ptr<Server> server(new Server(std::move(options), handler));
  server->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->stop_fd_ < 0) return std::unexpected(Error::from_errno("eventfd", errno));
  if (auto r = server->listen(); !r) return std::unexpected(r.error());
  try {
    server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{ErrorKind::System, std::string("thread: ") + e.what()});
  }
  return server;
}

// Takes over a listening socket from systemd if one was passed, else creates its own at
// socket_path.
Result<void> Server::listen() {
  if (options_.use_activation) {
    int n = ::sd_listen_fds(1);
    if (n < 0) return std::unexpected(Error::from_errno("sd_listen_fds", -n));
    if (n > 0) {
      int fd = SD_LISTEN_FDS_START;
      // With n = 3 the descriptors are 3, 4 and 5: the first is used, 4 and 5 are closed.
      for (int extra = fd + 1; extra < fd + n; ++extra) ::close(extra);  // not ours to keep
      if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        ::close(fd);
        return std::unexpected(Error{ErrorKind::InvalidInput,
                                     "the handed-over socket is no listening Unix stream socket"});
      }
      listen_fd_ = fd;
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return std::unexpected(Error::from_errno("fcntl F_SETFD", errno));
      }
      // A client may leave between poll and accept; a blocking accept would then hang and miss the
      // stop signal.
      if (auto r = detail::set_nonblocking(fd, true); !r) return r;
      activated_ = true;
      return {};
    }
  }

  const auto& path = options_.socket_path;
  auto addr = detail::unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  if (auto r = prepare_folder(path.parent_path()); !r) return r;
  if (auto r = clear_old_socket(path, *addr); !r) return r;

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return std::unexpected(Error::from_errno("socket", errno));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(Error::from_errno("bind " + path.string(), errno));
  }
  // Set right after bind, so a failure further down also removes the socket file through stop().
  bound_ = true;
  struct stat st {};
  // stop() compares this inode number, so that it does not remove a file someone else has put at
  // the path.
  if (::stat(path.c_str(), &st) == 0) bound_inode_ = st.st_ino;
  // Every user may connect; the peer check decides who is served.
  if (::chmod(path.c_str(), kSocketMode) != 0) {
    return std::unexpected(Error::from_errno("chmod " + path.string(), errno));
  }
  if (::listen(listen_fd_, SOMAXCONN) != 0) {
    return std::unexpected(Error::from_errno("listen " + path.string(), errno));
  }
  return {};
}

void Server::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    // On a failed poll, the wait on the stop descriptor alone both slows the loop and fills in
    // fds[1].revents, which is tested next.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      ::poll(&fds[1], 1, kAcceptPauseMs);
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;

    // Left blocking on purpose of the send limit: SO_SNDTIMEO acts on blocking sends, while the
    // reader polls and uses MSG_DONTWAIT.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        if (::poll(&fds[1], 1, kAcceptPauseMs) > 0) return;
      }
      continue;
    }
    auto peer = peer_credentials(fd);
    if (!peer || !peer_allowed(peer->uid, options_.allowed_uids_path)) {
      ::close(fd);  // before any frame
      if (peer) handler_.refused(*peer, Refusal::not_allowed);
      continue;
    }
    // Joins workers that have finished, so their threads and entries do not pile up while the
    // server runs.
    reap(false);
    if (live_connections(peer->uid) >= options_.connections_per_uid) {
      ::close(fd);
      handler_.refused(*peer, Refusal::too_many);
      continue;
    }
    if (!detail::set_send_limit(fd, options_.send_limit)) {
      ::close(fd);
      continue;
    }
    std::shared_ptr<Connection> connection(new Connection(fd, next_id_++, *peer));
    std::lock_guard lock(workers_mutex_);
    try {
      // The thread holds what it needs itself, so it may outlive a server stopped from a handler.
      workers_.push_back(
          {connection, std::thread([&handler = handler_, limit = options_.frame_limit, connection] {
             serve(handler, limit, connection);
           })});
    } catch (const std::system_error&) {
      // Without a thread nobody would read this connection, so it is ended; the handler was never
      // told of it.
      connection->invalidate();
    }
  }
}

// Runs on the worker thread from accepted() to invalidated(). invalidated() follows even if
// accepted() or call() threw, and by then valid() is already false.
void Server::serve(ServerHandler& handler, std::chrono::milliseconds frame_limit,
                   const std::shared_ptr<Connection>& connection) {
  // A handler that throws ends its connection, not the daemon.
  try {
    handler.accepted(connection);
    detail::FrameStream stream(connection->fd_, frame_limit);
    std::uint64_t last_id = 0;
    bool first = true;
    while (connection->valid()) {
      auto body = stream.read();
      if (!body) break;
      // The first id may be any number; later ones must be greater. After 5, a second 5 or a 4
      // ends the connection, while 9 is fine.
      auto call = decode_call(*body);
      // Ids rise on a connection, so no id can be answered twice.
      if (!call || (!first && call->id <= last_id)) break;
      first = false;
      last_id = call->id;
      // Built before the call is moved away, since it reads the id and the reply flag from it.
      Responder responder(connection, call->id, call->reply);
      handler.call(connection, std::move(*call), std::move(responder));
    }
  } catch (...) {
  }
  connection->invalidate();
  try {
    handler.invalidated(connection);
  } catch (...) {
  }
  // Set last, so reap() joins a thread that has no handler work left and the acceptor hardly
  // waits.
  connection->finished_ = true;
}

std::size_t Server::live_connections(uid_t uid) {
  std::lock_guard lock(workers_mutex_);
  std::size_t live = 0;
  for (const auto& w : workers_) {
    // An ended connection counts no more, though its thread may still be finishing.
    if (w.connection->peer().uid == uid && w.connection->valid()) ++live;
  }
  return live;
}

// Takes the workers out under the lock and joins them after releasing it, so waiting for a thread
// does not block the list.
void Server::reap(bool all) {
  std::vector<Worker> done;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->connection->finished_) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) {
    // True when a handler calls stop() on its own worker thread: a thread can't join itself, so it
    // is let go to finish alone.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else if (w.thread.joinable()) {
      w.thread.join();
    }
  }
}

// Runs once; the destructor's later call finds the work done. The acceptor is joined before
// anything is closed, so it can't poll a closed descriptor or add a worker after the loop below
// has ended the rest.
void Server::stop() {
  std::call_once(stopped_, [this] {
    if (acceptor_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof(one));
      acceptor_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    struct stat st {};
    // A socket handed over by systemd leaves bound_ false, and its file stays.
    if (bound_ && ::stat(options_.socket_path.c_str(), &st) == 0 && st.st_ino == bound_inode_) {
      ::unlink(options_.socket_path.c_str());
    }
    {
      std::lock_guard lock(workers_mutex_);
      for (auto& w : workers_) w.connection->invalidate();
    }
    reap(true);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  });
}

Server::~Server() { stop(); }

}  // namespace zyvra::ipc
