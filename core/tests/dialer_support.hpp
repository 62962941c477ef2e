/*
 * Gives dialing tests a network they control: name lookups answered from a table, a port on which
 * connects hang, and a way to drive one coroutine from plain test code. A test fills the table,
 * takes from the fake resolver a context that resolves through it, and passes the operation under
 * test to the runner. The resolver must already be owned by a shared_ptr when the context is made.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "dravik/dns/dns_resolver.hpp"

namespace tarvonic::testing {

// Moves the operation's result into a slot the caller owns, since a detached coroutine has no
// other way to hand back a value.
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<Result<T>> op,
                                          std::optional<Result<T>>* out) {
  out->emplace(co_await std::move(op));
}

// Runs one operation on `io` to its end, at most `limit`.
template <class T>
Result<T> run_on(boost::asio::io_context& io, boost::asio::awaitable<Result<T>> op,
                 std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::optional<Result<T>> out;
  boost::asio::co_spawn(io, store_result(std::move(op), &out), boost::asio::detached);
  // A context that ran out of work in an earlier call stays stopped, and run_one_for would then
  // return 0 at once.
  io.restart();
  // Ends when the result is stored, or when run_one_for returns 0 because nothing ran within
  // `limit` or no work is left.
  while (!out && io.run_one_for(limit) > 0) {
  }
  if (!out) return fail(ErrorKind::Other, "operation did not finish in the test's time");
  return std::move(*out);
}

// A resolver answering from a table and counting its lookups; no query leaves the process.
struct FakeHosts : dns::DnsResolver, std::enable_shared_from_this<FakeHosts> {
  std::mutex mutex;
  std::map<std::string, std::vector<boost::asio::ip::address>> table;
  int lookups = 0;

  boost::asio::awaitable<Result<std::vector<SocketAddr>>> lookup(std::string host,
                                                                 std::uint16_t port) override {
    // There is no co_await below, so the lock is never held across a suspension.
    std::lock_guard lock(mutex);
    ++lookups;
    auto it = table.find(host);
    // An unknown host is an error, while a host listed with no addresses succeeds with an empty
    // list.
    if (it == table.end()) co_return fail(ErrorKind::Other, "no such host " + host);
    std::vector<SocketAddr> out;
    for (const auto& a : it->second) out.emplace_back(a, port);
    co_return out;
  }
  boost::asio::awaitable<Result<dns::Message>> send(const dns::Message&) override {
    co_return fail(ErrorKind::Other, "not a name server");
  }

  std::shared_ptr<Context> context(bool ipv6_first = false) {
    auto ctx = std::make_shared<Context>();
    (void)Context::set_dns_resolver(ctx, shared_from_this());
    if (ipv6_first) (void)Context::set_ipv6_first(ctx, true);
    return ctx;
  }
};

// A listening socket that takes no more connections: its accept queue is full, so further
// SYNs are dropped and connects to it hang.
class FullListener {
 public:
  FullListener(const boost::asio::ip::address& addr, std::uint16_t port) {
    const bool v6 = addr.is_v6();
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 listener off the IPv4 side, so the same port number can still be bound there.
    if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    boost::asio::ip::tcp::endpoint ep(addr, port);
    if (::bind(fd_, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd_, 0) != 0) {
      // On failure the port stays 0, and the destructor still closes the descriptor if there is
      // one.
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // With a requested port of 0 the system has picked one, and the fillers must connect to that
    // one.
    ep.port(port_);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because a connect whose SYN is dropped would otherwise hang this
      // constructor. The descriptors stay open until destruction to keep their places in the
      // queue.
      int c = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, ep.data(), static_cast<socklen_t>(ep.size()));
      fillers_.push_back(c);
    }
    // Give the handshakes of the fillers a moment to land in the queue.
    ::usleep(100'000);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tarvonic::testing
