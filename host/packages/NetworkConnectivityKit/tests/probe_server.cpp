/*
 * Answers HTTP requests on loopback from a table of routes, with one thread accepting and one more
 * per connection. The accept loop hands each socket to a serving thread, which reads the request
 * head, copies the matching route under the mutex and then answers, delays or stays silent.
 * Threads block in poll on their socket and on a shared stop pipe, so destruction can wake them.
 * Sockets stay open until the destructor closes them.
 */
#include "probe_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zyvra::network_connectivity_kit::testing {

namespace {

// No test waits longer than this for anything.
constexpr int kLimitMs = 20000;

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    // An unregistered path therefore gets the status line "HTTP/1.1 404 Status".
    default:
      return "Status";
  }
}

}  // namespace

ProbeServer::ProbeServer(std::uint16_t port) {
  // Nothing is ever written to this pipe: closing its write end raises POLLHUP on the read end,
  // which wakes every poll at once.
  if (::pipe2(stopFds_, O_CLOEXEC) != 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Set only once the socket listens, so ok() stays false after any earlier failure.
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ProbeServer::~ProbeServer() {
  // The order matters: wake the threads, then join the acceptor, since it alone appends to the two
  // lists walked next without the lock. Descriptors close last, when no thread can still use them.
  if (stopFds_[1] >= 0) ::close(stopFds_[1]);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFds_[0] >= 0) ::close(stopFds_[0]);
}

std::string ProbeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ProbeServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

int ProbeServer::hangs() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(hangFds_.size());
}

int ProbeServer::openHangs(std::chrono::milliseconds grace) const {
  std::vector<int> fds;
  {
    std::lock_guard lock(mutex_);
    // Polling a copy keeps the mutex free for serving threads. The grace applies to each socket in
    // turn, so three open hangs at 100 ms take about 300 ms.
    fds = hangFds_;
  }
  int open = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(grace.count())) <= 0 ||
        (p.revents & (POLLRDHUP | POLLHUP)) == 0) {
      ++open;
    }
  }
  return open;
}

void ProbeServer::acceptLoop() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    int ready = ::poll(p, 2, kLimitMs);
    if (ready < 0 || p[1].revents != 0) return;
    if (ready == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ProbeServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  // The head may arrive in several pieces, and the time limit restarts with each.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    if (::poll(p, 2, kLimitMs) <= 0 || p[1].revents != 0) return;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  ++requests_;
  // For "GET /a?x=1 HTTP/1.1" start is 4, the target is "/a?x=1" and the route key becomes "/a".
  auto start = request.find(' ') + 1;
  std::string path = request.substr(start, request.find(' ', start) - start);
  path = path.substr(0, path.find('?'));
  Route route;
  {
    std::lock_guard lock(mutex_);
    auto found = routes_.find(path);
    if (found == routes_.end()) {
      route.status = 404;
    } else {
      route = found->second;
    }
    if (route.hang) hangFds_.push_back(fd);
  }
  int waitMs = route.hang ? kLimitMs : static_cast<int>(route.delay.count());
  if (waitMs > 0) {
    // Wait out the delay (or hang) until the client leaves or the server stops.
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {stopFds_[0], POLLIN, 0}};
    ::poll(p, 2, waitMs);
    // A hang ends without an answer whatever ended the wait.
    if (route.hang || p[0].revents != 0 || p[1].revents != 0) return;
  }
  std::string answer = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) +
                       "\r\nContent-Length: " + std::to_string(route.body.size()) +
                       "\r\nX-Probe: " + path + "\r\nConnection: close\r\n";
  if (!route.location.empty()) answer += "Location: " + route.location + "\r\n";
  answer += "\r\n" + route.body;
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace zyvra::network_connectivity_kit::testing
