/*
 * Runs DNSService::query() against real peers on the loopback interface: a dnsmasq process checked
 * with kdig, a plain UDP socket that shows the bytes sent, and a port nobody listens on.
 * runQuery() turns the asynchronous call into an Outcome by waiting for the completion and
 * capturing standard output around it. The case without a route needs a network namespace, so one
 * test starts its own executable again under unshare, with a filter and an environment variable
 * that let the other test do the query there.
 */
#include "Utils/dns_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Dispatch/serial_queue.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/process.hpp"
#include "dns_test_bytes.hpp"
#include "tests/peer_process.hpp"

namespace zyvra {
namespace {

using namespace std::chrono_literals;
using testing::bytesFromHex;
using testing::hexOf;

// A UDP socket on 127.0.0.1 with an ephemeral port, closed with the object.
class LoopbackUdp {
 public:
  LoopbackUdp() {
    // Close-on-exec keeps the descriptor out of the child processes the tests start; a child
    // holding a copy would keep the port taken after close().
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialization, so the kernel picks a free one at bind;
    // getsockname() then tells which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The receive limit lets a peer thread come back from receive() when no query arrives, so that
    // join() does not hang the test.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~LoopbackUdp() { close(); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  // A copy would close the same descriptor a second time.
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  std::uint16_t port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so that the destructor after an explicit close() does nothing
    // instead of closing a number that may have been reused.
    fd_ = -1;
  }

  // One datagram, or nothing within 10 s; remembers the sender for reply().
  std::optional<std::vector<std::uint8_t>> receive() {
    // Larger than the biggest UDP payload, so a datagram is not truncated.
    std::vector<std::uint8_t> buffer(65536);
    // recvfrom() reads this as the room available and overwrites it with the real length, so it is
    // set anew before each call.
    peerLength_ = sizeof peer_;
    const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                              reinterpret_cast<sockaddr*>(&peer_), &peerLength_);
    // Only a failure or the time limit gives nothing; an empty datagram has n == 0 and comes back
    // as an empty vector.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  void reply(const std::vector<std::uint8_t>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in peer_{};
  socklen_t peerLength_ = 0;
};

// What one query left behind. The defaults describe a query whose completion did not come in time,
// so tests look at completed or answer before they rely on the rest.
struct Outcome {
  std::optional<DNSRR> answer;
  std::error_code error;
  std::string lines;  // what the query wrote on standard output
  bool onQueue = false;
  bool completed = false;
};

// Runs one query on a serial queue of its own and waits, with a bound, for its completion.
Outcome runQuery(const std::string& host, std::uint16_t port, const std::string& domain,
                 DNSType type,
                 std::chrono::milliseconds answerTimeout = DNSService::kAnswerTimeout) {
  auto queue = dispatch::SerialQueue::make("dns-service-test");
  std::promise<Outcome> done;
  auto future = done.get_future();
  ::testing::internal::CaptureStdout();
  DNSService::query(
      host, port, domain, type, queue,
      [&done, queue](std::optional<DNSRR> answer, std::error_code error) {
        // isCurrent() is asked inside the completion, as it can tell the right queue only on the
        // thread that runs the handler. The lines stay empty here and are filled in once the
        // capture ends.
        done.set_value({std::move(answer), error, "", queue->isCurrent(), true});
      },
      answerTimeout);
  Outcome outcome;
  // 20 s is well above the service's own bound of 5 s, so a query that ends by its timeout is
  // still seen as completed.
  if (future.wait_for(20s) == std::future_status::ready) outcome = future.get();
  // Lines come before the completion on the same queue; a short pause lets a late one show.
  std::this_thread::sleep_for(50ms);
  outcome.lines = ::testing::internal::GetCapturedStdout();
  return outcome;
}

// A dnsmasq process that answers for names under test on a loopback port. ready() may move it to
// another port, so port() is to be read after ready().
class Dnsmasq {
 public:
  Dnsmasq() {
    // The process ID in the name keeps test processes running side by side from sharing a log.
    log_ = std::filesystem::temp_directory_path() /
           ("zyvra-dnsmasq-" + std::to_string(::getpid()) + ".log");
    start();
  }
  ~Dnsmasq() {
    // The process was given the log's path, so it goes before the file is removed.
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

  std::uint16_t port() const { return port_; }

  // kdig's short answer, or its error text; also tells when dnsmasq has come up.
  std::string kdig(const std::string& name, const std::string& type) const {
    // One UDP try with a one-second wait makes a failed probe short enough for the polling in
    // ready(); the 5 s bound covers a kdig that hangs.
    auto run =
        tarvonic::common::run_process({"kdig", "@127.0.0.1", "-p", std::to_string(port_), "+short",
                                       "+notcp", "+time=1", "+retry=0", name, type},
                                      5s);
    // The failure text equals none of the expected answers, so a comparison with it fails instead
    // of passing by accident.
    return run && run->success() ? run->output : "kdig failed";
  }
  // A port probed free can be taken (UDP or TCP) by another suite before dnsmasq binds it; it
  // then exits, and it is started again on another port.
  bool ready() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Up to 40 probes with 50 ms between them. The alive() check leaves the loop early once
      // dnsmasq has exited, for instance because its port was taken.
      for (int i = 0; i < 40 && process_->alive(); ++i) {
        if (kdig("a.test", "A") == "192.0.2.7\n") return true;
        std::this_thread::sleep_for(50ms);
      }
      start();
    }
    return false;
  }

 private:
  void start() {
    process_.reset();
    LoopbackUdp probe;
    port_ = probe.port();
    // The probe has to let go of the port before dnsmasq starts, or dnsmasq could not bind it.
    probe.close();
    // The options shut out the host's own resolver settings, hosts file and configuration.
    // --local=/test/ keeps names under test from being forwarded, so an unknown one such as
    // missing.test gets NXDOMAIN from this process.
    process_ = std::make_unique<tarvonic::testing::tx::PeerProcess>(
        std::vector<std::string>{
            "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
            "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
            "--local=/test/", "--address=/a.test/192.0.2.7", "--txt-record=t.test,hello,world",
            "--cname=c.test,a.test", "--user=root", "--pid-file="},
        log_.string());
  }

  std::uint16_t port_ = 0;
  std::filesystem::path log_;
  std::unique_ptr<tarvonic::testing::tx::PeerProcess> process_;
};

TEST(DNSServiceTest, AnswersAgreeWithKdig) {
  Dnsmasq server;
  ASSERT_TRUE(server.ready()) << "dnsmasq did not answer";
  // The two result columns differ on purpose: kdig quotes both TXT strings and ends the CNAME
  // target with a dot, while the service gives the first string bare and the name without the dot.
  const struct {
    std::string name;
    DNSType type;
    std::string kdigType;
    std::string rdata;
    std::string kdigShort;
  } cases[] = {
      {"a.test", DNSType::A, "A", "192.0.2.7", "192.0.2.7\n"},
      {"t.test", DNSType::TXT, "TXT", "hello", "\"hello\" \"world\"\n"},
      {"c.test", DNSType::CNAME, "CNAME", "a.test", "a.test.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking kdig first shows that the server holds the record, so a mismatch further down points
    // to the service.
    EXPECT_EQ(server.kdig(c.name, c.kdigType), c.kdigShort);
    Outcome outcome = runQuery("127.0.0.1", server.port(), c.name, c.type);
    ASSERT_TRUE(outcome.completed);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    ASSERT_TRUE(outcome.answer);
    EXPECT_TRUE(outcome.onQueue);
    EXPECT_EQ(outcome.answer->ID, DNSService::kQueryID);
    EXPECT_TRUE(outcome.answer->QR);
    ASSERT_EQ(outcome.answer->Questions.size(), 1u);
    EXPECT_EQ(outcome.answer->Questions[0], (DNSQuestion{c.name, rawValue(c.type), 1}));
    ASSERT_EQ(outcome.answer->Answers.size(), 1u);
    EXPECT_EQ(outcome.answer->Answers[0].Typ, rawValue(c.type));
    EXPECT_EQ(outcome.answer->Answers[0].RData, c.rdata);
    EXPECT_EQ(outcome.lines, "preparing\n") << "no \"cancelled\" after an answer";
  }
}

TEST(DNSServiceTest, NxdomainIsAnAnswerWithZeroCounts) {
  Dnsmasq server;
  ASSERT_TRUE(server.ready()) << "dnsmasq did not answer";
  Outcome outcome = runQuery("127.0.0.1", server.port(), "missing.test", DNSType::A);
  ASSERT_TRUE(outcome.completed);
  // The code 3 arrives as an answer with its ID, not as an error; the counts and lists are empty
  // because the codec stops at the header when the code is nonzero.
  EXPECT_FALSE(outcome.error) << outcome.error.message();
  ASSERT_TRUE(outcome.answer);
  EXPECT_EQ(outcome.answer->ResponseCode, 3);
  EXPECT_EQ(outcome.answer->ID, DNSService::kQueryID);
  EXPECT_EQ(outcome.answer->QDCount + outcome.answer->ANCount + outcome.answer->NSCount +
                outcome.answer->ARCount,
            0);
  EXPECT_TRUE(outcome.answer->Questions.empty());
  EXPECT_TRUE(outcome.answer->Answers.empty());
}

// The server side: the datagrams the service sends, and the answer passed on as it came.
TEST(DNSServiceTest, SendsTheFixedQueryAndPassesTheFirstDatagramOn) {
  const struct {
    std::string domain;
    DNSType type;
    std::string datagram;
  } cases[] = {
      {"a.bc", DNSType::A, "AA AA 01 00 00 01 00 00 00 00 00 00 01 61 02 62 63 00 00 01 00 01"},
      {"a.bc", DNSType::TXT, "AA AA 01 00 00 01 00 00 00 00 00 00 01 61 02 62 63 00 00 10 00 01"},
  };
  for (const auto& c : cases) {
    LoopbackUdp server;
    std::optional<std::vector<std::uint8_t>> seen;
    // runQuery() blocks this thread, so the server side needs one of its own. The socket is
    // already bound, so a datagram sent before the thread reaches receive() waits in the socket.
    std::thread peer([&] {
      seen = server.receive();
      // Another ID and no QR: the answer is not checked against the query.
      if (seen) server.reply(bytesFromHex("12 34 00 00 0000 0000 0000 0000"));
    });
    Outcome outcome = runQuery("127.0.0.1", server.port(), c.domain, c.type);
    // The join comes before seen is read, since the peer thread writes it.
    peer.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(hexOf(*seen), c.datagram);
    ASSERT_TRUE(outcome.answer) << outcome.error.message();
    EXPECT_EQ(outcome.answer->ID, 0x1234);
    EXPECT_FALSE(outcome.answer->QR);
  }
}

TEST(DNSServiceTest, FailuresEndTheQueryWithAnError) {
  {
    SCOPED_TRACE("a silent server");
    // The socket is bound but not read: the datagram is accepted and no refusal comes back, so the
    // 300 ms limit is what ends the query.
    LoopbackUdp server;
    Outcome outcome = runQuery("127.0.0.1", server.port(), "a.bc", DNSType::A, 300ms);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.error, DNSServiceError::responseNotComplete);
    EXPECT_FALSE(outcome.answer);
    EXPECT_EQ(outcome.lines, "preparing\n");
  }
  {
    SCOPED_TRACE("an empty datagram");
    LoopbackUdp server;
    std::thread peer([&] {
      // Sends a datagram without a single byte; the service reports it with the same error as
      // silence, not as a DNSRR full of zeros.
      if (server.receive()) server.reply({});
    });
    Outcome outcome = runQuery("127.0.0.1", server.port(), "a.bc", DNSType::A);
    peer.join();
    EXPECT_EQ(outcome.error, DNSServiceError::responseNotComplete);
    EXPECT_FALSE(outcome.answer);
  }
  {
    SCOPED_TRACE("a closed port");
    LoopbackUdp server;
    const auto port = server.port();
    // With the port closed before the query, the kernel refuses the datagram, and that refusal
    // reaches the completion as connection_refused.
    server.close();
    Outcome outcome = runQuery("127.0.0.1", port, "a.bc", DNSType::A);
    EXPECT_EQ(outcome.error, std::errc::connection_refused) << outcome.error.message();
    EXPECT_FALSE(outcome.answer);
  }
}

TEST(DNSServiceTest, TheBoundOnAnAnswerIsFiveSeconds) {
  EXPECT_EQ(DNSService::kAnswerTimeout, 5s);
  // A null queue is refused by an exception in the caller, as there is no queue on which a
  // completion could report it.
  EXPECT_THROW(DNSService::query("127.0.0.1", 53, "a.bc", DNSType::A, nullptr, [](auto, auto) {}),
               std::invalid_argument);
}

constexpr const char* kNoRouteChild = "ZYVRA_DNS_NO_ROUTE_CHILD";

// Runs in the namespace NoRouteEndsWithConnectionNotReady makes: only a loopback that is down.
TEST(DNSServiceNoRoute, InsideTheNamespace) {
  if (!std::getenv(kNoRouteChild))
    GTEST_SKIP() << "runs inside the namespace its parent test makes";
  Outcome outcome = runQuery("192.0.2.1", 53, "a.bc", DNSType::A);
  ASSERT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.error, DNSServiceError::connectionNotReady) << outcome.error.message();
  EXPECT_FALSE(outcome.answer);
  // The extra "waiting" line tells this case from the silent server, where "preparing" stands
  // alone.
  EXPECT_EQ(outcome.lines, "preparing\nwaiting\n");
}

TEST(DNSServiceNoRoute, NoRouteEndsWithConnectionNotReady) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // /proc/self/exe leads to the running test binary, and the filter limits the child to the one
  // test that needs the namespace.
  auto run =
      tarvonic::common::run_process({"unshare", "--net", "env", std::string(kNoRouteChild) + "=1",
                                     std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=DNSServiceNoRoute.InsideTheNamespace"},
                                    30s);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->success()) << run->output;
  // The exit code alone would not do: a skipped test also exits with success. The line with one
  // passed test shows that the query really ran.
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace zyvra
