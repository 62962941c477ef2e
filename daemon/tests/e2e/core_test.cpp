// The real core behind startTarvonic, stopTarvonic and reloadTarvonic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";
constexpr std::string_view kErrorDomain = "TarvonicKit.Tarvonic.Error";

// Binds to port 0 so that the kernel picks a free port, reads the choice back and closes the
// socket. The port is only known to have been free at that moment, since another process may take
// it before the core binds it.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True if something is listening on the loopback port. The connection is closed at once without
// sending anything, so the core sees a client that leaves immediately.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A one-page HTTP server on loopback, for as long as it lives.
class PageServer {
 public:
  static constexpr std::string_view kBody = "served through the tunnel";

  // Binds and listens before the thread starts, so port() is valid and connections can queue as
  // soon as the constructor returns.
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failing accept is the way out of the loop, and the destructor provokes it.
        if (client < 0) return;
        char buf[4096];
        (void)::recv(client, buf, sizeof(buf), 0);
        // The request is read once and not parsed, so each one gets this same page. MSG_NOSIGNAL
        // on the send keeps a client that has already hung up from ending the test process with
        // SIGPIPE.
        const std::string answer =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" +
            std::string(kBody);
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // Shutting the listener down wakes the blocked accept, which closing alone would not reliably
  // do. The descriptor is closed only after the join, so its number cannot be reused while the
  // thread still works with it.
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class CoreTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    fs::copy_file(kGeoIp, home() / "GeoIP2-Country.mmdb");
  }

  // Writes a small configuration whose one rule sends all traffic out directly, and returns its
  // path. The tracing text goes last because it opens a TOML table of its own: a top-level key
  // written after it would belong to that table.
  std::string writeConfig(const std::string& name, std::uint16_t socksPort,
                          const std::string& tracing = "") {
    const auto path = home() / name;
    std::ofstream(path) << "socks_port = " << socksPort
                        << "\nport = 0\nlog_level = \"info\"\nrules = [\"MATCH,DIRECT\"]\n"
                           "[profile]\n[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\n"
                           "nameserver = []\n"
                        << tracing;
    return path.string();
  }

  ipc::Result<Value> start(ipc::Client& client, const std::string& homeDir,
                           const std::string& config) {
    return client.call(sel::kStartTarvonic, {homeDir, config, std::string()});
  }

  // The one answer for a configuration that is missing and for a path that is refused. The tests
  // compare the whole value, so a client learns nothing about which check failed.
  static Value loadConfigError() {
    return Value{ipc::ErrorValue{std::string(kErrorDomain), 4, "vpn core load config error"}};
  }
};

TEST_F(CoreTest, SocksCoreStartsServesReloadsAndStops) {
  PageServer page;
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});

  // A failed start must not stand in the way of the real one below.
  EXPECT_EQ(start(*client, home().string(), (home() / "missing.toml").string()), loadConfigError());

  std::uint16_t port = 0;
  ipc::Result<Value> started;
  // A free port can be taken by another test before the core binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freePort();
    const auto config = writeConfig("tarvonic.toml", port);
    const auto before = std::chrono::steady_clock::now();
    started = start(*client, home().string(), config);
    // Answered only after the second that the start is given.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
    // A null answer shows only that the core had not returned within its second. That it really
    // listens is proved by connecting, so both are needed to leave the loop.
    if (started == Value{} && wait_until([&] { return accepts(port); })) break;
  }
  ASSERT_EQ(started, Value{}) << vpnLog(home());
  EXPECT_TRUE(contains(vpnLog(home()), "Tarvonic startup no return after 1.0 seconds"));

  // Fetches the page through the core's SOCKS port, so the body arrives only if the core forwards
  // traffic. -s silences the progress meter, as the output is compared as a whole.
  Child curl({"curl", "-s", "--max-time", "10", "--socks5", "127.0.0.1:" + std::to_string(port),
              "http://127.0.0.1:" + std::to_string(page.port()) + "/"},
             dir_.path() / "curl.out");
  EXPECT_EQ(curl.wait(20s), 0) << curl.output();
  EXPECT_EQ(curl.output(), PageServer::kBody);
  EXPECT_TRUE(wait_until([&] {
    return contains(vpnLog(home()), "tarvonic socks TCP listening on");
  })) << vpnLog(home());

  EXPECT_EQ(client->call(sel::kReloadTarvonic, {}), Value{true});
  EXPECT_EQ(client->call(sel::kStopTarvonic, {}), Value{true});
  // Polled, because the listener may close a little after the stop is answered.
  EXPECT_TRUE(wait_until([&] { return !accepts(port); }));
  // With no core left to stop, the same call answers false and logs the failure.
  EXPECT_EQ(client->call(sel::kStopTarvonic, {}), Value{false});
  EXPECT_TRUE(contains(vpnLog(home()), "Tarvonic shutdown failed"));
}

TEST_F(CoreTest, PathsTheCallerMayNotUseRefuseTheStart) {
  // Every configuration below names this port, so one connection attempt after the loop shows
  // whether any of them started a core.
  const auto port = freePort();
  const auto config = writeConfig("tarvonic.toml", port);
  fs::create_symlink(config, home() / "link.toml");
  fs::create_directory_symlink(home(), dir_.path() / "home-link");
  const auto foreign = writeConfig("foreign.toml", port);
  // Root can read the file whoever owns it, so the refusal has to come from the ownership check
  // and not from a failed open.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_directories(home() / "logs");
  fs::create_directory_symlink(other(), home() / "logs" / "elsewhere");
  // Each row breaks one rule and is otherwise valid. "log beside the home" appends 2 to the home's
  // own path, which a plain prefix comparison would let through.
  const struct {
    std::string name;
    std::string homeDir;
    std::string config;
  } cases[] = {
      {"configuration of another user", home().string(), foreign},
      {"configuration through a link", home().string(), (home() / "link.toml").string()},
      {"configuration that is a folder", home().string(), home().string()},
      {"home that is a link", (dir_.path() / "home-link").string(), config},
      {"home of another user", other().string(), config},
      {"log outside the home", home().string(),
       writeConfig("out.toml", port,
                   "[tracing]\nlog_path = \"" + (other() / "x.log").string() + "\"\n")},
      {"log beside the home", home().string(),
       writeConfig("beside.toml", port,
                   "[tracing]\nlog_path = \"" + home().string() + "2/x.log\"\n")},
      {"log climbing out", home().string(),
       writeConfig("climb.toml", port,
                   "[tracing]\nlog_path = \"" + home().string() + "/../other/x.log\"\n")},
      {"log through a link", home().string(),
       writeConfig(
           "linked.toml", port,
           "[tracing]\nlog_path = \"" + (home() / "logs/elsewhere/x.log").string() + "\"\n")},
  };
  ASSERT_EQ(::chown(other().c_str(), 65534, 65534), 0);
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  for (const auto& c : cases) {
    EXPECT_EQ(start(*client, c.homeDir, c.config), loadConfigError()) << c.name;
  }
  // Nothing started, and the core may still start with a log inside the home.
  EXPECT_FALSE(accepts(port));
  EXPECT_FALSE(fs::exists(other() / "x.log"));
  // Uses the same home and port as the refused rows, which shows that the paths caused the
  // refusals and that these left nothing behind.
  const auto inside =
      writeConfig("inside.toml", port,
                  "[tracing]\nlog_path = \"" + (home() / "logs/core.log").string() + "\"\n");
  EXPECT_EQ(start(*client, home().string(), inside), Value{});
  EXPECT_EQ(client->call(sel::kStopTarvonic, {}), Value{true});
}

// A racer swaps the configuration the client named, between starts and during them, for one
// that logs outside the home and for a link to a secret: the core only ever reads the bytes
// that were checked, so neither is ever used.
TEST_F(CoreTest, AConfigurationSwappedWhileStartsRunIsNeverUsedUnchecked) {
  // Here socks_port is text where the other configurations have a number, so a core that parsed
  // this file could quote it in an error. The log is searched for these words at the end.
  const auto secret = other() / "secret";
  std::ofstream(secret) << "socks_port = \"the secret itself\"\n";
  ::chmod(secret.c_str(), 0600);
  const auto named = home() / "tarvonic.toml";
  const auto good = writeConfig("good.toml", freePort());
  const auto outside =
      writeConfig("outside.toml", freePort(),
                  "[tracing]\nlog_path = \"" + (other() / "race.log").string() + "\"\n");
  // The name must exist before the racer's first swap, so it begins as the valid configuration.
  fs::copy_file(good, named);

  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});

  std::atomic<bool> racing = true;
  // Each round prepares a file beside the named one and renames it into place. A rename replaces
  // its target in one step, so the named path is never missing or half written. No assertion may
  // return early between here and the join, as destroying a thread that is still joinable ends the
  // process.
  std::thread racer([&] {
    const auto next = home() / "next.toml";
    for (int round = 0; racing; ++round) {
      // The overloads with an error code do not throw; an exception leaving this thread would end
      // the whole test program.
      std::error_code ec;
      // Normally the last rename has already moved the file away. After a failed one it would
      // still be here, and copy_file refuses an existing target.
      fs::remove(next, ec);
      // Rounds 0, 1 and 2 place the valid file, the one logging outside the home and the link to
      // the secret, then it begins again: round 4 gives 4 % 3 = 1, the outside log.
      switch (round % 3) {
        case 0:
          fs::copy_file(good, next, ec);
          break;
        case 1:
          fs::copy_file(outside, next, ec);
          break;
        case 2:
          fs::create_symlink(secret, next, ec);
          break;
      }
      fs::rename(next, named, ec);
    }
  });
  int started = 0;
  // Each pass also reloads, so that call races with the swaps as well.
  for (int i = 0; i < 6; ++i) {
    if (start(*client, home().string(), named.string()) == Value{}) ++started;
    (void)client->call(sel::kReloadTarvonic, {});
  }
  racing = false;
  racer.join();
  (void)client->call(sel::kStopTarvonic, {});

  EXPECT_FALSE(fs::exists(other() / "race.log")) << "root wrote the log outside the home";
  EXPECT_FALSE(contains(vpnLog(home()), "the secret itself")) << "the core read the secret";
  // The named path would show up in this line if the core had opened it by itself.
  EXPECT_FALSE(contains(vpnLog(home()), "reload configuration file from: " + named.string()))
      << "the core read the named path itself";
  // How many starts met the valid file depends on timing, so the number is recorded and not
  // checked.
  RecordProperty("started", started);
}

TEST_F(CoreTest, TheLogFolderSwappedAfterItsCheckKeepsTheLogWhereItWas) {
  const auto folder = home() / "p";
  fs::create_directories(folder);
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  // The first call with a folder fixes where the log goes, so it has to come before the swap.
  ASSERT_EQ(client->call(sel::kGetVersion, {folder.string()}), Value{std::string("11.0")});
  ASSERT_TRUE(contains(slurp(folder / "vpnLog.log"), "version is 11.0"));

  // mv p p.old; ln -s <a root-only folder> p
  fs::rename(folder, home() / "p.old");
  // The old path now leads to other(), so a daemon that opened its log by path again would write
  // there.
  fs::create_directory_symlink(other(), folder);
  fs::create_directories(home() / "p.old" / "q");
  // Every later line is written, rotations included, through the folder checked at first.
  ASSERT_EQ(client->call(sel::kGetVersion, {std::nullopt}), Value{});
  ASSERT_EQ(client->call(sel::kStopTarvonic, {}), Value{false});
  // Waiting for the daemon to end makes sure that its last lines are written before the folders
  // are examined.
  client.reset();
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
  EXPECT_FALSE(fs::exists(other() / "vpnLog.log"));
  // Wider than the check above: a log file under any other name would be noticed too.
  EXPECT_TRUE(fs::is_empty(other()));
  EXPECT_TRUE(contains(slurp(home() / "p.old" / "vpnLog.log"), "Tarvonic shutdown failed"));
}

TEST_F(CoreTest, StopBeforeTheScheduledStartCancelsIt) {
  const auto port = freePort();
  const auto config = writeConfig("tarvonic.toml", port);
  auto daemon = startDaemon();
  // A start keeps its caller waiting until it is answered, so the stop needs a connection of its
  // own.
  auto starter = connect();
  auto stopper = connect();
  ASSERT_TRUE(starter && stopper) << daemon->output();

  // Opens the log, which the test then watches to learn that the start has arrived.
  ASSERT_EQ(stopper->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});

  // The stop follows as soon as the daemon has the start, which then waits its tenth of a
  // second (or, on a slow machine, may just have left the schedule: the stop holds then too).
  auto started =
      std::async(std::launch::async, [&] { return start(*starter, home().string(), config); });
  ASSERT_TRUE(
      wait_until([&] { return contains(vpnLog(home()), "Privileged Helper startTarvonic"); }));
  // True whether the stop cancels a start still waiting or ends a core already running.
  EXPECT_EQ(stopper->call(sel::kStopTarvonic, {}), Value{true});
  const auto answer = started.get();
  // A cancelled start answers as one; only a start that ran, and was stopped, answers null.
  const Value cancelled{ipc::ErrorValue{"com.zyvra.zyvra-mac.Helper.HelperProtocol", 3,
                                        "the start was cancelled by a stop"}};
  // This line appears only when the start has left the schedule, so it tells which side won the
  // race and which answer is right.
  if (contains(vpnLog(home()), "Tarvonic startup with homedir")) {
    EXPECT_EQ(answer, Value{});
  } else {
    EXPECT_EQ(answer, cancelled);
  }
  // Longer than the tenth of a second in the schedule and the second given to a start together
  // (1.1 s), so a core that started in spite of the stop would be listening by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(accepts(port)) << "the core started after it was stopped";
  EXPECT_EQ(stopper->call(sel::kStopTarvonic, {}), Value{false});
}

TEST_F(CoreTest, LastClientLeavingWhileTheCoreRunsEndsEverything) {
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});
  std::uint16_t port = 0;
  // Begins as an error so that it differs from Value{} and the loop runs at least once.
  ipc::Result<Value> started = std::unexpected(ipc::Error{ipc::ErrorKind::Closed, "not yet"});
  // A port taken by another test in between fails the start: try a few.
  for (int attempt = 0; attempt < 3 && started != Value{}; ++attempt) {
    port = freePort();
    started = start(*client, home().string(), writeConfig("tarvonic.toml", port));
  }
  ASSERT_EQ(started, Value{}) << vpnLog(home());
  ASSERT_TRUE(wait_until([&] { return accepts(port); }));
  // Gives the exit something to undo besides the core.
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});

  // Neither a stop nor a restore is sent: losing its last client is all that tells the daemon to
  // clean up and end.
  client.reset();
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
  // Compared in full, so the resolver file has to be back exactly as it was before the takeover.
  EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);
  EXPECT_EQ(helperRunningFlag(), false);
  EXPECT_FALSE(accepts(port));
  // Flushed before the process ended.
  EXPECT_TRUE(contains(vpnLog(home()), "Privileged Helper restoreDNS success")) << vpnLog(home());
}

}  // namespace
}  // namespace zyvra::daemon::testing
