/*
 * Tests whether a relay answers through the tunnel core's local HTTP proxy. A check connects to
 * the proxy on loopback, asks it with CONNECT for a stream to the target, then sends a HEAD
 * request over that stream and waits for the first byte. The host name is passed on to the proxy
 * and not resolved here. The socket is non-blocking, and each wait is measured against one
 * deadline set at the start, so the steps share the limit. The outcome separates a core that is
 * not listening from a relay that failed.
 */
#include "Utils/relay_check.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <TarvonicConfigTOML/config_toml.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/unique_fd.hpp"

namespace zyvra {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = RelayCheckOutcome::Kind;

constexpr std::string_view kScheme = "http://";
// The proxy's answer head is short; more than this is no answer of the core's.
constexpr std::size_t kHeadLimit = 4096;

// Milliseconds left until `deadline`, never below 0.
int remaining(Clock::time_point deadline) {
  // Clamped at 0 because poll takes a negative time-out as "wait forever". The cast rounds down,
  // so less than a millisecond left also counts as 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True for any reported event, including an error or hang-up; the socket call that follows finds
// out which. A signal restarts the poll with the time that is left, so interruptions do not extend
// the wait.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, remaining(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// errno of the connect, 0 when connected, ETIMEDOUT at the deadline.
int connectLoopback(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  if (!waitFor(fd, POLLOUT, deadline)) return ETIMEDOUT;
  // Writable only means that the connection attempt has ended. SO_ERROR tells whether it
  // succeeded.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the process. A partial send is normal, and the loop goes on with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Some bytes, or 0 at the end of the stream, or -1 at an error or the deadline.
ssize_t receiveSome(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EINTR) return -1;
    if (!waitFor(fd, POLLIN, deadline)) return -1;
  }
}

RelayCheckOutcome failed(std::string reason) { return {Kind::relayFailed, std::move(reason)}; }

// For messages: 1500 ms becomes "1.5 s" and 5000 ms becomes "5 s".
std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

// Reads the proxy's answer head to its blank line. The CONNECT is answered with 200 only once
// the core has a stream to the relay; before that the core closes without a word.
RelayCheckOutcome readConnectAnswer(int fd, Clock::time_point deadline,
                                    std::chrono::milliseconds limit) {
  std::string head;
  char buffer[512];
  // The whole text is searched again after each read, since the blank line may be split between
  // two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = receiveSome(fd, buffer, sizeof buffer, deadline);
    if (n == 0) return failed("the relay could not be reached: no stream to it could be opened");
    if (n < 0) {
      // receiveSome returns -1 for the deadline as well as for an error, so the clock decides
      // which message fits.
      return Clock::now() >= deadline
                 ? failed("the relay could not be reached within " + seconds(limit))
                 : failed(std::string("the tunnel's proxy failed: ") + std::strerror(errno));
    }
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.size() > kHeadLimit) return failed("the tunnel's proxy answered something unknown");
  }
  // Only the first line is examined, so a number in a later header cannot pass for the status.
  const std::string status = head.substr(0, head.find("\r\n"));
  if (status.find(" 200") != std::string::npos) return RelayCheckOutcome::answered();
  // A gateway failure's body is the core's own words on why it has no stream to the relay; the
  // core closes the connection after it.
  if (status.find(" 502") != std::string::npos) {
    // Part of the body may have come in the same read as the head; the 4 skips the blank line's
    // "\r\n\r\n".
    std::string body = head.substr(head.find("\r\n\r\n") + 4);
    // Reading stops at the close, an error, the deadline or the size limit. What has arrived by
    // then is still used, unless it is empty or too long; in that case the status line is reported
    // below.
    for (ssize_t n = 0;
         body.size() <= kHeadLimit && (n = receiveSome(fd, buffer, sizeof buffer, deadline)) > 0;) {
      body.append(buffer, static_cast<std::size_t>(n));
    }
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    if (!body.empty() && body.size() <= kHeadLimit) {
      return failed("the relay could not be reached: " + body);
    }
  }
  return failed("the tunnel's proxy answered \"" + status + "\"");
}

}  // namespace

// Splits the address at the first "/" after the scheme, then at the last ":" before it:
// "relay:8080/ping" behind the scheme gives host "relay", port 8080 and path "/ping". A missing
// port or path leaves the target's default.
std::optional<RelayCheckTarget> RelayCheckTarget::fromUrl(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  RelayCheckTarget target;
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) target.path = std::string(url.substr(slash));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The end test refuses trailing text such as "80x", and an empty port fails in from_chars. The
    // upper bound must come before the narrowing cast, which would turn 65616 into 80.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  // The name goes into a request line: nothing that could end or split it.
  if (authority.empty() || authority.find_first_of(" \r\n\t@?#[]") != std::string_view::npos) {
    return std::nullopt;
  }
  // The path goes into the HEAD request line, where whitespace would split it.
  if (target.path.find_first_of(" \r\n\t") != std::string::npos) return std::nullopt;
  target.host = std::string(authority);
  return target;
}

RelayCheckOutcome checkRelay(std::uint16_t proxyPort, const RelayCheckTarget& target,
                             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  tarvonic::common::UniqueFd socket(
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failed(std::string("no socket: ") + std::strerror(errno));
  const std::string local = fmt::format("127.0.0.1:{}", proxyPort);
  if (const int error = connectLoopback(socket.get(), proxyPort, deadline); error != 0) {
    const std::string text =
        fmt::format("the tunnel core does not answer on {}: {}", local, std::strerror(error));
    // On loopback a refusal means that nothing listens on the port, so only this error reports the
    // core as gone. A time-out or another error is a relayFailed outcome.
    return error == ECONNREFUSED ? RelayCheckOutcome{Kind::coreGone, text} : failed(text);
  }

  const std::string authority = fmt::format("{}:{}", target.host, target.port);
  const std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
  if (!sendAll(socket.get(), connect, deadline)) {
    return failed("the tunnel core closed its proxy port " + local);
  }
  // "Answered" at this point only means that the proxy has opened the stream; the relay itself
  // must still reply to the HEAD request below.
  if (auto answer = readConnectAnswer(socket.get(), deadline, limit);
      answer.kind != Kind::answered) {
    return answer;
  }

  const std::string request = fmt::format(
      "HEAD {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target.path, authority);
  if (!sendAll(socket.get(), request, deadline)) {
    return failed("the relay closed the stream to " + authority);
  }
  // One byte is proof enough that the relay replied. Its status is not read, so a 404 counts as
  // answered too.
  char byte = 0;
  const ssize_t n = receiveSome(socket.get(), &byte, 1, deadline);
  if (n > 0) return RelayCheckOutcome::answered();
  if (n == 0) return failed("the relay closed the stream to " + authority + " without an answer");
  return failed("the relay sent no answer from " + authority + " within " + seconds(limit));
}

// Gives none for text that does not parse, for a missing port and for port 0, which cannot be
// connected to.
std::optional<std::uint16_t> localProxyPort(std::string_view configText) {
  auto config = tarvonic_config::parse(configText);
  if (!config || !config->port || *config->port == 0) return std::nullopt;
  return *config->port;
}

}  // namespace zyvra
