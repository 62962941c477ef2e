// The peer check with real processes: a client started under another uid with setpriv, and the
// allowed-uid file in each state that decides whether it is served.
#include "zyvra/ipc/peer_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"
#include "zyvra/ipc/client.hpp"

namespace zyvra::ipc {
namespace {

using testing::Child;
using testing::RecordingHandler;
using testing::TempDir;

// Serves both as the client's uid and as the wrong owner of the allowed-uid file.
constexpr uid_t kNobody = 65534;

// The cases fill this by position, so the order of the fields matters. `served` is the expected
// outcome for the client under kNobody.
struct FileState {
  std::string name;
  std::string text;  // no file when empty
  mode_t mode = 0644;
  uid_t owner = 0;
  bool symlink = false;
  bool served;
};

void place(const FileState& state, const std::filesystem::path& file) {
  if (state.text.empty()) return;
  // For a symlink the text, mode and owner go to the ".real" file, which would pass on its own.
  // The link is then the only reason left for a refusal.
  auto real = state.symlink ? std::filesystem::path(file.string() + ".real") : file;
  std::ofstream(real) << state.text;
  // Set explicitly because the umask limits the mode a new file gets; 0664 could otherwise lose
  // its group write bit.
  ASSERT_EQ(::chmod(real.c_str(), state.mode), 0);
  ASSERT_EQ(::chown(real.c_str(), state.owner, 0), 0);
  if (state.symlink) std::filesystem::create_symlink(real, file);
}

TEST(PeerCheckTest, ClientUnderAnotherUidIsServedOnlyWhenASafeFileListsIt) {
  // Root is also needed by place(), which gives files to other owners.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  const std::string listed = "1000\n" + std::to_string(kNobody) + "\n";
  // The refused cases with `listed` each change one thing from "uid listed": a write bit, the
  // owner or the link. The mixed case shows that unusable lines are passed over and that the tab,
  // space and carriage return around 65534 don't matter.
  const FileState cases[] = {
      {"no file", "", 0644, 0, false, false},
      {"uid not listed", "1000\n1001\n", 0644, 0, false, false},
      {"uid listed", listed, 0644, 0, false, true},
      {"listed among blanks and other lines",
       "# users\n\n  abc\n-5\n 4294967295\n\t" + std::to_string(kNobody) + " \r\n", 0600, 0, false,
       true},
      {"group-writable file", listed, 0664, 0, false, false},
      {"world-writable file", listed, 0646, 0, false, false},
      {"file owned by another user", listed, 0644, kNobody, false, false},
      {"symlink to a safe file", listed, 0644, 0, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.path() / "allowed-uids";
    place(c, file);
    RecordingHandler handler;
    ServerOptions options;
    options.socket_path = dir.path() / "run" / "helper.sock";
    options.allowed_uids_path = file;
    options.use_activation = false;
    auto server = Server::start(options, handler);
    // The server starts in every case; the file's state only affects which peers it serves.
    ASSERT_TRUE(server) << server.error().text;

    Child client(
        {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
         "--clear-groups", IPC_TEST_CLIENT, options.socket_path.string()},
        dir.path() / "client.log");
    // Longer than the client's own 10 s call limit, so a call that times out ends with exit status
    // 3 instead of a kill.
    auto status = client.wait(std::chrono::seconds(20));
    std::string out = client.output();
    if (c.served) {
      EXPECT_EQ(status, 0) << c.name << ": " << out;
      EXPECT_EQ(out, "served hello\n") << c.name;
      // Checked before root connects below, which would raise both counts to 2.
      EXPECT_TRUE(handler.wait([&] { return handler.accepted_ == 1 && handler.calls_ == 1; }));
    } else {
      // Closed unanswered: the connection ended, not a timed-out call.
      EXPECT_EQ(status, 2) << c.name << ": " << out;
      EXPECT_TRUE(handler.wait([&] { return handler.refused_ == std::vector<uid_t>{kNobody}; }))
          << c.name;
      EXPECT_TRUE(handler.wait([&] { return handler.accepted_ == 0 && handler.calls_ == 0; }))
          << c.name;
    }
    // Root is served whatever the file says.
    ClientOptions as_root;
    as_root.socket_path = options.socket_path;
    auto root = Client::connect(as_root);
    ASSERT_TRUE(root) << root.error().text;
    EXPECT_EQ((*root)->call("echo", {std::string("root")}), Value{std::string("root")}) << c.name;
  }
}

TEST(PeerCheckTest, RootIsAlwaysAllowed) {
  TempDir dir;
  EXPECT_TRUE(peer_allowed(0, dir.path() / "missing"));
  // The missing file lists nobody, so this permission comes from the uid being the process's own.
  // Run as root, it repeats the check above.
  EXPECT_TRUE(peer_allowed(::geteuid(), dir.path() / "missing"));
}

}  // namespace
}  // namespace zyvra::ipc
