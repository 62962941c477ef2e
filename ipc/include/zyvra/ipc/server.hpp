#pragma once

// The daemon's half: a listening Unix socket (handed over by systemd, or bound here), a peer
// check at accept, and one thread per connection that hands its calls to the handler in order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zyvra/ipc/error.hpp"
#include "zyvra/ipc/layout.hpp"
#include "zyvra/ipc/message.hpp"
#include "zyvra/ipc/peer_check.hpp"

namespace zyvra::ipc {

class Server;

// One accepted, checked connection. Shared by the server, the handler and the responders of
// its calls; the socket closes with the last owner.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id() const { return id_; }
  const PeerCredentials& peer() const { return peer_; }
  bool valid() const;
  // Ends the connection; the handler's `invalidated` follows on the connection's thread.
  void invalidate();

 private:
  friend class Server;
  friend class Responder;
  Connection(int fd, std::uint64_t id, PeerCredentials peer);
  // Sends under the connection's lock; false when the connection is gone or the send failed.
  bool send_reply(const Reply& reply);

  int fd_;
  std::uint64_t id_;
  PeerCredentials peer_;
  mutable std::mutex mutex_;  // writes and `valid_`
  bool valid_ = true;
  std::atomic<bool> finished_{false};  // its thread has ended
};

// The answer to one call: usable from any thread, sent at most once.
class Responder {
 public:
  Responder(std::shared_ptr<Connection> connection, std::uint64_t id, bool wanted);

  // Whether the caller asked for a reply.
  bool wanted() const { return wanted_; }
  // True when the reply went out. A second send, a send nobody asked for and a send after the
  // connection ended are dropped.
  bool send(const Value& value) const;

 private:
  std::shared_ptr<Connection> connection_;
  std::uint64_t id_;
  bool wanted_;
  std::shared_ptr<std::atomic<bool>> sent_;
};

// Why a connection was closed at accept, before any frame.
enum class Refusal {
  not_allowed,  // the peer's uid may not use the daemon
  too_many,     // the peer's uid already holds as many connections as one uid may
};

// What the daemon does with connections. Every call for one connection comes on that
// connection's own thread, in this order: accepted, call..., invalidated (once).
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual void accepted(const std::shared_ptr<Connection>& /*connection*/) {}
  virtual void call(const std::shared_ptr<Connection>& connection, Call call,
                    Responder responder) = 0;
  virtual void invalidated(const std::shared_ptr<Connection>& /*connection*/) {}
  // A peer closed at accept, before any frame; on the listener's thread.
  virtual void refused(const PeerCredentials& /*peer*/, Refusal /*why*/) {}
};

struct ServerOptions {
  // Bound when no socket is handed over: an old socket file there is replaced, anything else
  // is an error; its folder is made (or must be) root's own with mode 0711.
  std::filesystem::path socket_path{kSocketPath};
  std::filesystem::path allowed_uids_path{kAllowedUidsPath};
  // Take the socket from systemd's socket activation when the process was given one.
  bool use_activation = true;
  // A frame once begun must be complete within this; a reply must be taken within `send_limit`.
  std::chrono::milliseconds frame_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds send_limit{std::chrono::seconds(10)};
  // Each connection has a thread of its own: one uid may not hold more at once.
  std::size_t connections_per_uid = 32;
};

class Server {
 public:
  // Listens at once; the handler must outlive the server.
  static Result<std::unique_ptr<Server>> start(ServerOptions options, ServerHandler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, ends every connection and waits for their threads (a handler still busy
  // in a call is waited for; called from a handler, that handler's own thread is not).
  void stop();

  // The socket came from socket activation, so nothing was bound here.
  bool activated() const { return activated_; }

 private:
  struct Worker {
    std::shared_ptr<Connection> connection;
    std::thread thread;
  };

  Server(ServerOptions options, ServerHandler& handler) : options_(options), handler_(handler) {}
  Result<void> listen();
  void accept_loop();
  static void serve(ServerHandler& handler, std::chrono::milliseconds frame_limit,
                    const std::shared_ptr<Connection>& connection);
  void reap(bool all);
  // Connections of `uid` not ended yet.
  std::size_t live_connections(uid_t uid);

  ServerOptions options_;
  ServerHandler& handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that wakes the accept loop
  bool activated_ = false;
  bool bound_ = false;  // we made the socket file and remove it at stop
  ino_t bound_inode_ = 0;
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
  std::uint64_t next_id_ = 1;
  std::once_flag stopped_;
};

}  // namespace zyvra::ipc
