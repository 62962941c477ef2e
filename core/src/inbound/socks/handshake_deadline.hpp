#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace tarvonic::inbound::socks {

// Shuts a client socket down when the client has not finished its handshake in time, which
// ends every pending read and write on it. The shutdown is a plain system call under a lock, so
// the watchdog may run on any thread of the runtime.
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
    explicit State(boost::asio::ip::tcp::socket& s, std::chrono::steady_clock::duration limit)
        : fd(s.native_handle()), timer(s.get_executor(), limit) {}
    std::mutex mutex;
    int fd;
    boost::asio::steady_timer timer;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarvonic::inbound::socks
