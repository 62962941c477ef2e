/*
 * Drives a route driver through a real Unix domain socket and checks when it listens, who may
 * connect and how it answers. Each test gets its own folder, socket path and one-route router from
 * the fixture, which installs that router as the current one and clears it again before it is
 * destroyed. Client and driver share one thread, so talk() alternates non-blocking socket calls
 * with turns of the Qt event loop; a blocking call there would stop the driver too.
 */
#include "page/prepare/route_driver.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWidget>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qt_test_env.hpp"
#include "router/router.hpp"

namespace appcore::prepare {
namespace {

namespace fs = std::filesystem;

// Registered during static initialization, before the tests run; googletest owns the environment
// and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// Returns a non-blocking descriptor the caller must close, or -1 with errno telling why the
// connection failed.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size less one keep the path terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // close() may overwrite errno, and both callers read it to explain the failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// What the driver answers to `sent`, line by line, until it closes, or a moment after `wanted`
// lines came, or two seconds pass; the driver runs on this thread, so the loop turns meanwhile.
struct Exchange {
  std::vector<QJsonObject> replies;
  bool closed = false;
};

// An exchange that could not connect comes back with no replies and `closed` false, after a
// recorded test failure.
Exchange talk(const std::string& path, const std::string& sent, std::size_t wanted) {
  Exchange result;
  const int fd = connectTo(path);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return result;
  std::size_t written = 0;
  std::string received;
  QElapsedTimer clock;
  clock.start();
  qint64 deadline = 2000;
  while (clock.elapsed() < deadline && !result.closed) {
    // The value 2000 also means that the grace period has not begun, so it is set once. If the
    // wanted lines are there at 150 ms, the loop runs on until 350 ms.
    if (deadline == 2000 &&
        static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n')) >= wanted) {
      deadline = clock.elapsed() + 200;  // time for a reply too many
    }
    if (written < sent.size()) {
      // Only part of a long text may fit the socket's buffer, so the rest goes out on later
      // rounds. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
      // SIGPIPE that would end the test program.
      const ssize_t n = ::send(fd, sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    // Zero is the peer's orderly close. EAGAIN only means nothing has arrived yet, while another
    // error, such as a reset, counts as closed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) result.closed = true;
  }
  ::close(fd);
  // Only text ended by a newline becomes a reply; an unfinished tail is dropped. A line that is no
  // JSON object turns into an empty object, which then fails the comparison of its error text.
  for (std::size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos;
       start = end + 1) {
    result.replies.push_back(
        QJsonDocument::fromJson(QByteArray::fromStdString(received.substr(start, end - start)))
            .object());
  }
  return result;
}

class RouteDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps one test from meeting another's socket.
    folder_ =
        appcore::testing::QtEnvironment::root() /
        ("driver-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(folder_);
    path_ = (folder_ / "driver.sock").string();
    router_.toNamed(QStringLiteral("/main"));
    router::Router::setCurrent(&router_);
  }
  void TearDown() override {
    router::Router::setCurrent(nullptr);
    ::unsetenv(RouteDriver::kVariable);
    fs::remove_all(folder_);
  }

  fs::path folder_;
  std::string path_;
  // The only route has an empty page URL, as these tests need a route name but no page.
  router::Router router_{{{QStringLiteral("/main"), QUrl(), {}}}};
  QQuickWidget view_;
};

TEST_F(RouteDriverTest, NothingListensWithoutTheVariable) {
  ::unsetenv(RouteDriver::kVariable);
  RouteDriver::startFromEnvironment(view_);
  EXPECT_TRUE(view_.findChildren<RouteDriver*>().isEmpty());
  ::setenv(RouteDriver::kVariable, "", 1);
  // An empty value must count as unset, not as a path.
  RouteDriver::startFromEnvironment(view_);
  EXPECT_TRUE(view_.findChildren<RouteDriver*>().isEmpty());
}

TEST_F(RouteDriverTest, ListensAtTheVariablesPathForItsOwnUserOnly) {
  ::setenv(RouteDriver::kVariable, path_.c_str(), 1);
  RouteDriver::startFromEnvironment(view_);
  ASSERT_EQ(view_.findChildren<RouteDriver*>().size(), 1);
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  // Only root can take on another user's ids, so other users skip the rest.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to try";
  // The folder lets anyone through; the socket itself must not.
  ::chmod(folder_.c_str(), 0755);
  // The parent need not turn its event loop while it waits: the kernel completes a connection to a
  // listening Unix socket before it is accepted.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because a process that has given up root may no longer change it. Exit
    // status 3 means the ids could not be switched.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    const int fd = connectTo(path_);
    // _exit() leaves without running the exit handlers and static destructors copied from the
    // parent.
    _exit(fd >= 0 ? 1 : (errno == EACCES ? 0 : 2));
  }
  int status_code = 0;
  ASSERT_EQ(::waitpid(child, &status_code, 0), child);
  ASSERT_TRUE(WIFEXITED(status_code));
  EXPECT_EQ(WEXITSTATUS(status_code), 0) << "1: another user connected, 2: another failure";
}

TEST_F(RouteDriverTest, ReadsOneCommandPerLineAndRefusesWhatIsNoCommand) {
  RouteDriver driver(view_, QString::fromStdString(path_));
  ASSERT_TRUE(driver.listening());
  // What one connection sends, and the replies and closing it must see; the cases share one
  // driver, so a refused connection must not stop the next.
  struct Case {
    std::string sent;
    std::vector<std::string> errors;  // "" for a reply that says ok
    bool closed;
  };
  const std::string longLine(70 * 1024, ' ');
  const std::vector<Case> cases = {
      {"{\"op\":\"state\"}\n", {""}, false},
      {"{\"op\":\"state\"}\n{\"op\":\"fly\"}\n", {"", "unknown op fly"}, false},
      {"not json\n[1]\n", {"not a JSON object", "not a JSON object"}, false},
      // A command at the end of an overlong line is never run.
      {longLine + "{\"op\":\"popUntil\",\"route\":\"/main\"}\n", {"line too long"}, true},
      // Nor a line that never ends.
      {longLine, {"line too long"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 40));
    // The size check catches a surplus reply that came in the grace period, and guards the
    // indexing below.
    const Exchange got = talk(path_, c.sent, c.errors.size());
    ASSERT_EQ(got.replies.size(), c.errors.size());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      const QJsonObject& reply = got.replies[i];
      EXPECT_EQ(reply.value("ok").toBool(), c.errors[i].empty());
      EXPECT_EQ(reply.value("error").toString().toStdString(), c.errors[i]);
      if (c.errors[i].empty()) {
        // The signedIn check compares JSON values because toBool() would also give false for a
        // missing key.
        EXPECT_EQ(reply.value("route").toString(), "/main");
        // No start-up has read a stored user: the state says so rather than failing.
        EXPECT_EQ(reply.value("signedIn"), QJsonValue(false));
      }
    }
    EXPECT_EQ(got.closed, c.closed);
  }
}

}  // namespace
}  // namespace appcore::prepare
