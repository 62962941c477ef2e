#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "context/coarse_deadlines.hpp"

namespace tarvonic::inbound::socks {

// Shuts a client socket down when the client has not finished its handshake in time, which
// ends every pending read and write on it. The shutdown is a plain system call under a lock, so
// the watchdog may run on any thread of the runtime. The limit is kept with the runtime's coarse
// deadlines where there are some (it may pass up to their grain late), else by a timer of its own.
class HandshakeDeadline {
 public:
  HandshakeDeadline(boost::asio::ip::tcp::socket& socket,
                    std::chrono::steady_clock::duration limit);
  ~HandshakeDeadline() { disarm(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  // The handshake is done; the connection may now stay idle for as long as it likes.
  void disarm();
  bool expired() const;

 private:
  struct State {
    explicit State(int fd) : fd(fd) {}
    void expire();
    std::mutex mutex;
    int fd;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  CoarseDeadlines* deadlines_ = nullptr;
  CoarseDeadlines::Key key_{};
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace tarvonic::inbound::socks
