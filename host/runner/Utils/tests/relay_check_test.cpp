#include "Utils/relay_check.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Utils/relay_watch.hpp"

namespace zyvra {
namespace {

using namespace std::chrono_literals;
using Kind = RelayCheckOutcome::Kind;

// A loopback stand-in for the core's HTTP proxy: one connection at a time, its CONNECT read to
// the blank line and answered as the case says; after a 200 the check's request is read and,
// when `page` is set, answered with it.
class ProxyStandIn {
 public:
  // Filled by position in the case tables, so the order of the members matters. A default Script
  // closes the connection as soon as the CONNECT has been read.
  struct Script {
    std::string connectAnswer;  // empty: close without a word
    std::string page;           // empty: nothing after the request
    bool closeAfterRequest = true;
  };

  // The address keeps port 0, so the kernel picks a free port and getsockname reads it back. The
  // socket listens before the constructor returns, so a check may connect at once, even if the
  // thread has not yet reached accept.
  explicit ProxyStandIn(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The stop request alone cannot wake a thread blocked in accept4; shutting the listener down
  // makes that call fail and serve() return. The descriptor is closed only after the join, so the
  // thread never uses a number that has been given to another file.
  ~ProxyStandIn() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // The first request the check sent, as received.
  std::string connectRequest() const {
    std::lock_guard lock(mutex_);
    return connect_;
  }
  std::string pageRequest() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  // Reads one byte at a time so that nothing past the blank line is taken from the socket: the
  // next call starts exactly at the next request. At the end of the stream or on an error it
  // returns what came so far, perhaps nothing.
  static std::string readHead(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::string connect = readHead(fd);
      {
        // Stored before any answer or close, so a check that has seen either one finds its CONNECT
        // already recorded.
        std::lock_guard lock(mutex_);
        connect_ = connect;
      }
      if (!script_.connectAnswer.empty()) {
        ::send(fd, script_.connectAnswer.data(), script_.connectAnswer.size(), MSG_NOSIGNAL);
        // The answer's status is not looked at. After a refusal this read simply ends when the
        // check closes its side, and the stored request is whatever had come by then.
        const std::string request = readHead(fd);
        {
          std::lock_guard lock(mutex_);
          request_ = request;
        }
        if (!script_.page.empty()) {
          ::send(fd, script_.page.data(), script_.page.size(), MSG_NOSIGNAL);
        }
        // Keeps the connection open without a byte, so the check sees neither an answer nor an end
        // and has to run into its own time limit. Polling the stop token lets the destructor end
        // the wait within about 10 ms.
        if (!script_.closeAfterRequest) {
          while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
        }
      }
      ::close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Guards connect_ and request_, which the serving thread writes and the test's thread reads.
  mutable std::mutex mutex_;
  std::string connect_;
  std::string request_;
  std::jthread thread_;
};

const RelayCheckTarget kTarget{"web.test", 8080, "/page.txt"};

// What the check makes of each answer of the proxy, and the reason it gives.
TEST(RelayCheckTest, OutcomeByAnswer) {
  struct Case {
    const char* name;
    ProxyStandIn::Script script;
    Kind kind;
    std::string reason;
  };
  // Any page with a status line counts as answered, here a 204. A bare 502 is quoted by its status
  // line, while a 502 with a body is reported by that body without its line end: the 51 bytes are
  // 49 of text plus CR LF. An empty page after a 200 closes the stream, unless the last member is
  // false, which keeps it open and silent.
  const Case cases[] = {
      {"answered",
       {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.0 204 No Content\r\n\r\n"},
       Kind::answered,
       ""},
      {"no stream to the relay",
       {"", ""},
       Kind::relayFailed,
       "the relay could not be reached: no stream to it could be opened"},
      {"refused by the proxy",
       {"HTTP/1.1 502 Bad Gateway\r\n\r\n", ""},
       Kind::relayFailed,
       "the tunnel's proxy answered \"HTTP/1.1 502 Bad Gateway\""},
      {"the proxy's reason",
       {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 51\r\n\r\n"
        "relay failed to web.test:8080: Connection refused\r\n",
        ""},
       Kind::relayFailed,
       "the relay could not be reached: relay failed to web.test:8080: Connection refused"},
      {"another answer",
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ""},
       Kind::relayFailed,
       "the tunnel's proxy answered \"HTTP/1.1 407 Proxy Authentication Required\""},
      {"closed by the relay",
       {"HTTP/1.1 200 OK\r\n\r\n", ""},
       Kind::relayFailed,
       "the relay closed the stream to web.test:8080 without an answer"},
      {"silent relay",
       {"HTTP/1.1 200 OK\r\n\r\n", "", false},
       Kind::relayFailed,
       "the relay sent no answer from web.test:8080 within 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyStandIn proxy(c.script);
    // The 300 ms given here is the limit that the silent case's reason shows as "0.3 s".
    const auto outcome = checkRelay(proxy.port(), kTarget, 300ms);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.reason, c.reason);
    // The CONNECT is the same in every case, since it goes out before the proxy has said anything.
    EXPECT_EQ(proxy.connectRequest(),
              "CONNECT web.test:8080 HTTP/1.1\r\nHost: web.test:8080\r\n\r\n");
  }
}

TEST(RelayCheckTest, ThePageIsAskedForThroughTheStream) {
  // The page is a head without a body, which is all that a HEAD request may be answered with.
  ProxyStandIn proxy({"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"});
  ASSERT_EQ(checkRelay(proxy.port(), kTarget, 2s).kind, Kind::answered);
  EXPECT_EQ(proxy.pageRequest(),
            "HEAD /page.txt HTTP/1.1\r\nHost: web.test:8080\r\nConnection: close\r\n\r\n");
}

// Nothing on the port: the core is gone, which the watch treats apart from a failing relay.
TEST(RelayCheckTest, NothingListeningIsACoreGone) {
  std::uint16_t port = 0;
  {
    ProxyStandIn closed({});
    port = closed.port();
  }
  const auto outcome = checkRelay(port, kTarget, 1s);
  EXPECT_EQ(outcome.kind, Kind::coreGone);
  // The port differs from run to run, so only the text before it is compared.
  EXPECT_NE(outcome.reason.find("the tunnel core does not answer on 127.0.0.1:"), std::string::npos)
      << outcome.reason;
}

TEST(RelayCheckTest, TargetFromUrl) {
  struct Case {
    const char* url;
    std::optional<RelayCheckTarget> target;
  };
  // A missing port becomes 80 and a missing path "/". Ports run from 1 to 65535, so 0 and 65536
  // are both refused, as is "8x", which only starts with a number. Host and path end up in the
  // request text, where a space or a CR LF would split the line or add a header, so such URLs give
  // no target.
  const Case cases[] = {
      {"http://connectivitycheck.gstatic.com/generate_204",
       RelayCheckTarget{"connectivitycheck.gstatic.com", 80, "/generate_204"}},
      {"http://web.test:8080/page.txt", RelayCheckTarget{"web.test", 8080, "/page.txt"}},
      {"http://10.0.0.1:81", RelayCheckTarget{"10.0.0.1", 81, "/"}},
      {"https://web.test/", std::nullopt},
      {"http://", std::nullopt},
      {"http://web.test:0/", std::nullopt},
      {"http://web.test:65536/", std::nullopt},
      {"http://web.test:8x/", std::nullopt},
      {"http://user@web.test/", std::nullopt},
      {"http://web.test/a b", std::nullopt},
      {"http://web.test\r\nX: y/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = RelayCheckTarget::fromUrl(c.url);
    // Must be an ASSERT: the lines below dereference both optionals, and past this point they are
    // either both set or both empty.
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (!target) continue;
    EXPECT_EQ(target->host, c.target->host);
    EXPECT_EQ(target->port, c.target->port);
    EXPECT_EQ(target->path, c.target->path);
  }
}

TEST(RelayCheckTest, LocalProxyPortOfATextIfAny) {
  // The key has to match as a whole: "socks_port" alone does not count as "port". Zero and a text
  // that cannot be parsed both give no port.
  EXPECT_EQ(localProxyPort("port = 7890\nsocks_port = 7891\n"), 7890);
  EXPECT_EQ(localProxyPort("socks_port = 7891\n"), std::nullopt);
  EXPECT_EQ(localProxyPort("port = 0\n"), std::nullopt);
  EXPECT_EQ(localProxyPort("port = = 1"), std::nullopt);
}

// The verdicts of the watch over successive checks, on times the test gives.
TEST(RelayWatchTest, VerdictOverTime) {
  using Change = RelayWatch::Change;
  // The times are computed rather than read from the clock, so the test covers many seconds
  // without sleeping. Each step's time is an offset from t0.
  const auto t0 = RelayWatch::Clock::time_point{} + 1h;
  const RelayCheckOutcome failed{Kind::relayFailed, "closed"};
  const RelayCheckOutcome gone{Kind::coreGone, "refused"};
  const auto answered = RelayCheckOutcome::answered();
  struct Step {
    std::chrono::milliseconds at;
    RelayCheckOutcome outcome;
    Change change;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The count runs from the last answer, or from t0 when there was none, and the limit is
  // inclusive: 9999 ms is still quiet, 10 s is not. With an answer at 8 s, the failure at 17 s is
  // 9 s in and the one at 18 s reaches 10 s. After a core gone, neither a failure nor an answer
  // brings another change.
  const Case cases[] = {
      {"answers keep it reachable", {{2s, answered, Change::none}, {4s, answered, Change::none}}},
      {"failures under 10 s since the last answer",
       {{2s, failed, Change::none}, {9999ms, failed, Change::none}}},
      {"unreachable at 10 s, once",
       {{2s, failed, Change::none},
        {10s, failed, Change::unreachable},
        {12s, failed, Change::none}}},
      {"an answer restarts the count",
       {{8s, answered, Change::none},
        {12s, failed, Change::none},
        {17s, failed, Change::none},
        {18s, failed, Change::unreachable}}},
      {"reachable again at the next answer",
       {{10s, failed, Change::unreachable},
        {11s, answered, Change::reachable},
        {12s, answered, Change::none}}},
      {"a core gone is told at once and only once",
       {{1s, gone, Change::coreGone}, {2s, failed, Change::none}, {3s, answered, Change::none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, as its verdicts depend on what it noted before.
    RelayWatch watch(t0);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      EXPECT_EQ(watch.note(step.outcome, t0 + step.at), step.change);
    }
  }
}

}  // namespace
}  // namespace zyvra
