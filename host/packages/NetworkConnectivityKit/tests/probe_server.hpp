#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the probes: each path answers with a status, after
// a delay, with a redirect, or never.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zyvra::network_connectivity_kit::testing {

class ProbeServer {
 public:
  struct Route {
    int status = 200;
    std::chrono::milliseconds delay{0};
    bool hang = false;     // read the request, never answer
    std::string location;  // sent with a 3xx status
    std::string body;

    static Route answer(int status, std::string body = {}) {
      Route route;
      route.status = status;
      route.body = std::move(body);
      return route;
    }
    static Route after(std::chrono::milliseconds delay, int status) {
      Route route = answer(status);
      route.delay = delay;
      return route;
    }
    static Route redirect(std::string location) {
      Route route = answer(302);
      route.location = std::move(location);
      return route;
    }
    static Route hanging() {
      Route route;
      route.hang = true;
      return route;
    }
  };

  // Port 0 takes an ephemeral one.
  explicit ProbeServer(std::uint16_t port = 0);
  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  void route(const std::string& path, Route route);

  int requests() const { return requests_; }
  // Hanging connections the client has not closed, each given `grace` for a close in flight.
  int openHangs(std::chrono::milliseconds grace) const;
  int hangs() const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<int> connections_;  // every accepted socket, closed at the end
  std::vector<int> hangFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zyvra::network_connectivity_kit::testing
