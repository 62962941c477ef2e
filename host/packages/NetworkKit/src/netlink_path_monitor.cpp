/*
 * Watches links, addresses and routes through rtnetlink on a thread of its own and reports a new
 * path after changes. Notifications only wake the thread: their contents are thrown away and a
 * fresh dump of links and routes builds the path. begin makes the eventfd, the subscription and
 * the thread, and from then on the subscription belongs to that thread. end wakes it through the
 * eventfd, joins it, and only then releases the rest.
 */
#include "NetworkKit/netlink_path_monitor.hpp"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "NetworkKit/link_type.hpp"
#include "NetworkKit/rtnetlink.hpp"
#include "netlink_socket.hpp"

namespace zyvra::network_kit {

namespace {

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

}  // namespace

NetlinkPathMonitor::NetlinkPathMonitor(Options options) : options_(std::move(options)) {}

// cancel reaches this class's end, so it has to run here, while the thread, the socket and the
// eventfd are still members of a live object.
NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

std::string NetlinkPathMonitor::lastError() const {
  std::lock_guard lock(errorMutex_);
  return lastError_;
}

void NetlinkPathMonitor::setError(std::string text) {
  std::lock_guard lock(errorMutex_);
  lastError_ = std::move(text);
}

void NetlinkPathMonitor::begin() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    setError(std::string("eventfd: ") + std::strerror(errno));
    return;
  }
  // Opened here so that the socket and the dumps belong to the caller's network namespace.
  openSubscription();
  // The thread starts even when the subscription failed to open, because run tries again after
  // each retry delay.
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), kThreadName);
}

void NetlinkPathMonitor::end() {
  if (wakeFd_ >= 0) {
    // Nothing reads the eventfd back, so it stays readable and stops both the poll in run and a
    // dump that is waiting on it as cancelFd.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  }
  // The thread uses the subscription and the eventfd, so it must be gone before either is closed.
  if (thread_.joinable()) thread_.join();
  subscription_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

bool NetlinkPathMonitor::openSubscription() {
  auto socket = std::make_unique<NetlinkSocket>();
  if (auto opened = socket->open(kGroups); !opened) {
    setError(opened.error());
    return false;
  }
  int size = options_.receiveBufferBytes;
  ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  subscription_ = std::move(socket);
  return true;
}

// Reads what is queued. False when the socket broke and must be opened again.
bool NetlinkPathMonitor::drainSubscription() {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = ::recv(subscription_->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Only the fact that something arrived matters. Reading on until EAGAIN folds a burst of
    // notifications into one dump.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Messages were lost: the dump that follows catches up with them.
    if (n < 0 && errno == ENOBUFS) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    setError(n == 0 ? std::string("rtnetlink socket closed")
                    : std::string("rtnetlink receive: ") + std::strerror(errno));
    return false;
  }
}

bool NetlinkPathMonitor::dumpAndReport() {
  DumpLimits limits;
  // Lets end break off a dump in progress instead of waiting for its timeout.
  limits.cancelFd = wakeFd_;
  auto links = dumpLinks(limits);
  if (!links) {
    setError(links.error());
    return false;
  }
  auto routes = dumpRoutes(AF_UNSPEC, limits);
  if (!routes) {
    setError(routes.error());
    return false;
  }
  std::vector<LinkFacts> facts;
  facts.reserve(links->size());
  for (auto& link : *links) {
    LinkFacts fact{std::move(link), false, std::nullopt};
    // The name was moved into fact, so it is read from there. A link with no sysfs entry keeps
    // wireless false and no devType.
    if (auto sys = sysNetLink(fact.link.name, options_.sysClassNet)) {
      fact.wireless = sys->wireless;
      fact.devType = sys->devType;
    }
    facts.push_back(std::move(fact));
  }
  report(buildPath(facts, *routes));
  return true;
}

void NetlinkPathMonitor::run() {
  // Gives the first path without waiting for a change. The subscription was opened before this, so
  // a change during the dump stays queued and wakes the loop.
  bool pending = !dumpAndReport();
  for (;;) {
    // poll ignores a negative descriptor, so without a socket only the wake descriptor is watched.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {subscription_ ? subscription_->fd() : -1, POLLIN, 0}};
    bool retry = pending || !subscription_;
    // Waits without limit only when the last dump succeeded and the socket is open; otherwise the
    // timeout drives the next attempt.
    int ready = ::poll(fds, 2, retry ? static_cast<int>(options_.retryDelay.count()) : -1);
    if (ready < 0 && errno != EINTR) {
      setError(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents & POLLIN) return;
    if (!subscription_) {
      if (!openSubscription()) continue;
      pending = true;  // what changed while there was no socket
    }
    // After EINTR, or when the socket was opened just above, revents is still zero and this is
    // skipped.
    if (fds[1].revents & (POLLIN | POLLERR)) {
      // The dump below has its own socket, so it can go ahead even now; the subscription is
      // reopened on a later pass.
      if (!drainSubscription()) subscription_.reset();
      pending = true;
    }
    if (pending) pending = !dumpAndReport();
  }
}

}  // namespace zyvra::network_kit
