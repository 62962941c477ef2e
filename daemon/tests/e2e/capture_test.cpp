// getVersion and the console capture it starts, with the daemon bound to its own socket and
// with the socket handed over by systemd-socket-activate.
#include <future>

#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

// The parameter chooses who binds the socket: false lets the daemon do it, true puts
// systemd-socket-activate in front, which listens first and starts the daemon when a client
// connects.
class CaptureTest : public HelperTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<Child> start() {
    if (!GetParam()) return startDaemon();
    std::vector<std::string> argv{"systemd-socket-activate", "-l", socketPath().string(),
                                  HELPER_EXECUTABLE};
    // Placed after the executable, so these options reach the daemon and not the activator.
    for (const auto& option : folderOptions()) argv.push_back(option);
    // The activator binds before the daemon has run, so the runtime folder has to be there
    // already.
    fs::create_directories(runtimeDir());
    return std::make_unique<Child>(argv, dir_.path() / "activate.log");
  }
};

TEST_P(CaptureTest, OnlyTheFirstFolderGetsTheLog) {
  auto daemon = start();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();

  // A null folder is answered with null and leaves the capture free for the next caller.
  EXPECT_EQ(client->call(sel::kGetVersion, {std::nullopt}), Value{}) << daemon->output();
  EXPECT_FALSE(fs::exists(home() / "vpnLog.log"));

  EXPECT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});
  EXPECT_TRUE(contains(vpnLog(home()), "Privileged Helper's version is 11.0")) << vpnLog(home());

  EXPECT_EQ(client->call(sel::kGetVersion, {other().string()}), Value{std::string("11.0")});
  EXPECT_FALSE(fs::exists(other() / "vpnLog.log"));
  const auto log = vpnLog(home());
  // Different first and last positions mean at least two matches: the second call was logged too,
  // in the first caller's folder.
  EXPECT_NE(log.find("version is 11.0"), log.rfind("version is 11.0")) << log;

  client.reset();
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
}

INSTANTIATE_TEST_SUITE_P(Listener, CaptureTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Activated" : "SelfBound"; });

TEST_F(HelperTest, FolderThatIsALinkOrAnotherUsersGetsTheVersionButNoCapture) {
  fs::create_directory_symlink(home(), dir_.path() / "link");
  ASSERT_EQ(::chown(other().c_str(), 65534, 65534), 0);
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  // A folder that fails the checks costs the client only the capture, not the version.
  for (const auto& folder : {dir_.path() / "link", other(), dir_.path() / "missing"}) {
    EXPECT_EQ(client->call(sel::kGetVersion, {folder.string()}), Value{std::string("11.0")})
        << folder;
    EXPECT_FALSE(fs::exists(folder / "vpnLog.log")) << folder;
  }
  EXPECT_FALSE(fs::exists(home() / "vpnLog.log"));
  // The capture is still free for a folder that passes.
  EXPECT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});
  EXPECT_TRUE(fs::exists(home() / "vpnLog.log"));
}

TEST_F(HelperTest, RacingFirstCallsMakeOneCapture) {
  constexpr int kClients = 8;
  auto daemon = startDaemon();
  std::vector<std::unique_ptr<ipc::Client>> clients;
  std::vector<fs::path> folders;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()) << daemon->output();
    folders.push_back(dir_.path() / ("folder" + std::to_string(i)));
    fs::create_directory(folders.back());
  }
  // Declared after clients and folders on purpose: a future from std::async waits in its
  // destructor, so the calls end before the objects they refer to are destroyed.
  std::vector<std::future<ipc::Result<Value>>> replies;
  for (int i = 0; i < kClients; ++i) {
    // std::launch::async puts each call on its own thread; deferred calls would run one by one in
    // get() and never race. The index is captured by value because the loop goes on changing it.
    replies.push_back(std::async(std::launch::async, [&, i] {
      return clients[i]->call(sel::kGetVersion, {folders[i].string()});
    }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), Value{std::string("11.0")});
  int logs = 0;
  for (const auto& folder : folders) logs += fs::exists(folder / "vpnLog.log") ? 1 : 0;
  EXPECT_EQ(logs, 1);
}

TEST_F(HelperTest, CallsOutsideTheProtocolGetAnError) {
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  // The rows cover an unknown method, a missing argument, a null where text is required (twice)
  // and one argument too many.
  const struct {
    std::string_view sel;
    std::vector<ipc::Argument> args;
  } cases[] = {
      {"noSuchMethod", {}},
      {sel::kGetVersion, {}},
      {sel::kStartTarvonic, {home().string(), std::nullopt, std::string()}},
      {sel::kWritePFConfig, {std::nullopt}},
      {sel::kStopTarvonic, {std::string("extra")}},
  };
  for (const auto& c : cases) {
    const auto reply = client->call(c.sel, c.args);
    // The call itself has to succeed: a protocol mistake is answered with an error value, not with
    // a broken connection. The next line also dereferences the reply.
    ASSERT_TRUE(reply) << c.sel;
    EXPECT_TRUE(std::holds_alternative<ipc::ErrorValue>(*reply)) << c.sel;
  }
  // The connection still serves.
  EXPECT_EQ(client->call(sel::kStopTarvonic, {}), Value{false});
}

}  // namespace
}  // namespace zyvra::daemon::testing
