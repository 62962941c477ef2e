// Where the server listens: the socket it binds, what it replaces there, and the socket that
// systemd hands over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support.hpp"
#include "zyvra/ipc/client.hpp"

namespace zyvra::ipc {
namespace {

using testing::Child;
using testing::RecordingHandler;
using testing::TempDir;

// lstat reads the entry itself, so a symlink yields its own type instead of its target's. The
// result holds both type and permission bits; 0 means nothing could be read there.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

ServerOptions options_for(const std::filesystem::path& socket, const TempDir& dir) {
  ServerOptions options;
  options.socket_path = socket;
  options.allowed_uids_path = dir.path() / "allowed-uids";
  // Makes the server bind socket_path itself, so the outcome depends only on what the test placed
  // there.
  options.use_activation = false;
  return options;
}

// Each call opens a fresh connection. A failed connect and a failed call both come back as the
// error of the same Result, so one comparison with the expected text covers both.
Result<Value> echo(const std::filesystem::path& socket, const std::string& text) {
  ClientOptions options;
  options.socket_path = socket;
  // The server runs under the same uid as the test, so the tests that use this need no root.
  options.server_uid = ::geteuid();
  options.call_limit = std::chrono::seconds(10);
  auto client = Client::connect(options);
  if (!client) return std::unexpected(client.error());
  return (*client)->call("echo", {text});
}

// A socket file whose server is gone, as a crashed daemon leaves it.
void leave_old_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is never written, so the path stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket file, and closing the descriptor doesn't unlink it. What remains is a
  // file of type socket that nobody listens on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST(ListenerTest, BindsItsSocketWithTheModesAndRemovesItAtStop) {
  TempDir dir;
  RecordingHandler handler;
  auto socket = dir.path() / "run" / "helper.sock";
  auto server = Server::start(options_for(socket, dir), handler);
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_FALSE((*server)->activated());
  // Nobody creates "run" beforehand, so start has to make it. 0711 lets other users pass through
  // without listing it, and 0666 lets them connect, which leaves the decision to the peer check.
  EXPECT_EQ(mode_of(socket.parent_path()), S_IFDIR | 0711);
  EXPECT_EQ(mode_of(socket), S_IFSOCK | 0666);
  EXPECT_EQ(echo(socket, "bound"), Value{std::string("bound")});
  (*server)->stop();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(ListenerTest, ReplacesAnOldSocketButNothingElse) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> place;
    bool starts;
  };
  const Case cases[] = {
      {"an old socket", [](const auto& p) { leave_old_socket(p); }, true},
      {"a regular file", [](const auto& p) { std::ofstream(p) << "keep"; }, false},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, false},
      {"a symlink",
       [](const auto& p) {
         // The target exists, so the case is a working link to a regular file, not a dangling one.
         std::ofstream(p.string() + ".target") << "keep";
         std::filesystem::create_symlink(p.string() + ".target", p);
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RecordingHandler handler;
    auto socket = dir.path() / "run" / "helper.sock";
    std::filesystem::create_directory(socket.parent_path());
    c.place(socket);
    // Taken before start, so that a refusal can be shown to leave the type and permissions of the
    // entry as they were.
    mode_t before = mode_of(socket);
    auto server = Server::start(options_for(socket, dir), handler);
    EXPECT_EQ(server.has_value(), c.starts) << c.name;
    if (server) {
      EXPECT_EQ(echo(socket, "x"), Value{std::string("x")}) << c.name;
    } else {
      EXPECT_EQ(mode_of(socket), before) << c.name << ": " << server.error().text;
    }
  }
}

TEST(ListenerTest, ALiveServerIsNotTakenOver) {
  TempDir dir;
  RecordingHandler first_handler, second_handler;
  auto socket = dir.path() / "run" / "helper.sock";
  auto first = Server::start(options_for(socket, dir), first_handler);
  ASSERT_TRUE(first);
  auto second = Server::start(options_for(socket, dir), second_handler);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find("another server"), std::string::npos);
  // The refused start must also leave the first server's socket file in place, or this new
  // connection would not reach it.
  EXPECT_EQ(echo(socket, "first"), Value{std::string("first")});
}

TEST(ListenerTest, SocketFolderMustBeOnlyOurs) {
  struct Case {
    mode_t mode;
    bool starts;
  };
  // Write permission for group or others decides: 0755 has neither, 0775 has the group's. The
  // sticky bit in 01777 doesn't make up for it.
  for (auto [mode, starts] : {Case{0755, true}, Case{0700, true}, Case{0775, false},
                              Case{0777, false}, Case{01777, false}}) {
    TempDir dir;
    RecordingHandler handler;
    auto folder = dir.path() / "run";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    auto server = Server::start(options_for(folder / "helper.sock", dir), handler);
    EXPECT_EQ(server.has_value(), starts) << std::oct << mode;
    // An accepted folder is brought to 0711, so 0700 is widened and 0755 narrowed. A refused one
    // keeps its mode, as 0777 does.
    EXPECT_EQ(mode_of(folder), S_IFDIR | (starts ? 0711 : mode)) << std::oct << mode;
  }
}

TEST(ListenerTest, TakesTheSocketThatSystemdHandsOver) {
  TempDir dir;
  auto socket = dir.path() / "helper.sock";
  // systemd-socket-activate listens itself and, at the first connection, replaces its own process
  // with the server. The child's pid therefore stays the same, and later signals and the exit
  // status belong to the server.
  Child activator({"systemd-socket-activate", "-l", socket.string(), IPC_TEST_SERVER,
                   socket.string(), (dir.path() / "allowed-uids").string()},
                  dir.path() / "activate.log");
  ASSERT_TRUE(activator.started());
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(socket); }))
      << activator.output();
  // Read before any client connects, thus before the server runs; a later rebinding would put a
  // new file at this path.
  ino_t bound_by_systemd = inode_of(socket);

  // The first connection starts the server on the socket systemd made. The file is there a
  // moment before systemd listens on it.
  ClientOptions options;
  options.socket_path = socket;
  options.server_uid = ::geteuid();
  options.call_limit = std::chrono::seconds(10);
  // Starts as an error so that the failure message below can read client.error() even if no
  // attempt succeeds.
  Result<std::unique_ptr<Client>> client = std::unexpected(Error{ErrorKind::Closed, "not yet"});
  ASSERT_TRUE(testing::wait_until([&] { return (client = Client::connect(options)).has_value(); }))
      << client.error().text << "\n"
      << activator.output();
  EXPECT_EQ((*client)->call("activated", {}), Value{true}) << activator.output();
  EXPECT_EQ((*client)->call("echo", {std::string("handed over")}),
            Value{std::string("handed over")});
  EXPECT_EQ(inode_of(socket), bound_by_systemd) << "the server bound the socket again";

  // SIGTERM ends the server's sigwait; it then stops and returns 0, which the wait expects.
  activator.terminate();
  EXPECT_EQ(activator.wait(std::chrono::seconds(10)), 0) << activator.output();
  EXPECT_NE(activator.output().find("listening (activated)"), std::string::npos)
      << activator.output();
}

}  // namespace
}  // namespace zyvra::ipc
