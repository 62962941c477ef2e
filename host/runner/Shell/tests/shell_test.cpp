#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <AppDelegate/app_delegate.hpp>
#include <AppleExtension/bundle.hpp>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <Shell/logind_workspace.hpp>
#include <Shell/public_ip_requester.hpp>
#include <Shell/qt_application.hpp>
#include <Shell/single_instance.hpp>
#include <Shell/termination_signals.hpp>
#include <Utils/path_util.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "backend_peer.hpp"
#include "qt_wait.hpp"

namespace zyvra::runner {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;
using Event = WorkspaceNotifications::Event;

// The process id keeps parallel runs apart and the name keeps the tests of one run apart.
// Leftovers at the same path go first, so the folder starts empty.
fs::path freshFolder(const std::string& name) {
  const fs::path folder =
      fs::temp_directory_path() / ("zyvra-shell-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// A private bus with, on request, the stand-in logind; both end with the fixture.
class PrivateBus {
 public:
  // Returns at the first step that fails and leaves ready_ false, so a test has to check ready()
  // before it uses the bus.
  explicit PrivateBus(bool withLogind) : folder_(freshFolder(withLogind ? "bus-l" : "bus")) {
    address_ = QStringLiteral("unix:path=%1/bus").arg(QString::fromStdString(folder_.string()));
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                          QStringLiteral("--address=") + address_});
    daemon_.start();
    if (!daemon_.waitForStarted(5000)) return;
    // A started process is not yet a listening one; the socket file shows that the daemon has got
    // as far as its address.
    if (!waitUntil([this] { return fs::exists(folder_ / "bus"); })) return;
    if (withLogind) {
      logind_.setProgram(QStringLiteral("/usr/bin/python3"));
      logind_.setArguments({QStringLiteral(LOGIND_FAKE), QStringLiteral("--address"), address_});
      logind_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      logind_.start();
      if (!logind_.waitForReadyRead(10000)) return;
    }
    // Qt keeps connections by name for the whole process, so each fixture takes a new one:
    // test-bus-1, then test-bus-2.
    name_ = QStringLiteral("test-bus-%1").arg(++counter_);
    ready_ = true;
  }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus(name_);
    for (QProcess* process : {&logind_, &daemon_}) {
      if (process->state() == QProcess::NotRunning) continue;
      process->terminate();
      if (!process->waitForFinished(3000)) process->kill();
      process->waitForFinished(3000);
    }
    fs::remove_all(folder_);
  }
  bool ready() const { return ready_; }
  // For a name already in use connectToBus returns the existing connection, so the workspace under
  // test and the control calls below share one.
  QDBusConnection connection() const { return QDBusConnection::connectToBus(address_, name_); }

  // Asks the stand-in to send one of its signals.
  void emitSignal(const char* name, bool start) const {
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.zyvra.test.LogindControl"), QStringLiteral("Emit"));
    call << QString::fromLatin1(name) << start;
    connection().call(call, QDBus::Block, 3000);
  }
  QString inhibitors() const {
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.zyvra.test.LogindControl"), QStringLiteral("Inhibitors"));
    const QDBusReply<QString> reply = connection().call(call, QDBus::Block, 3000);
    // A failed call gives a text of its own, so a wait for an empty list cannot succeed on a dead
    // bus.
    return reply.isValid() ? reply.value() : QStringLiteral("<no answer>");
  }

 private:
  static inline int counter_ = 0;
  fs::path folder_;
  QString address_;
  QString name_;
  QProcess daemon_;
  QProcess logind_;
  bool ready_ = false;
};

// Each signal is waited for before the next one is sent, which checks the order as well as the
// mapping: sleep true, sleep false and shutdown true become willSleep, didWake and willPowerOff.
TEST(LogindWorkspaceTest, SleepWakeAndPowerOffArriveAndShutDownIsDelayedUntilTheQuit) {
  PrivateBus bus(true);
  ASSERT_TRUE(bus.ready());
  std::vector<Event> seen;
  int shutdowns = 0;
  LogindWorkspace workspace(bus.connection(), [&] { ++shutdowns; });
  for (Event event : {Event::willSleep, Event::didWake, Event::willPowerOff}) {
    // The event is captured by value, as the loop variable is gone when the handler runs.
    workspace.addObserver(event, [&seen, event] { seen.push_back(event); });
  }
  ASSERT_TRUE(workspace.isWatching());
  EXPECT_TRUE(workspace.holdsInhibitor());
  // Asks the other end too, since a valid local descriptor does not show what kind of inhibitor
  // was registered.
  EXPECT_EQ(bus.inhibitors(), "shutdown:delay");

  bus.emitSignal("PrepareForSleep", true);
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));
  bus.emitSignal("PrepareForSleep", false);
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
  bus.emitSignal("PrepareForShutdown", true);
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<Event>{Event::willSleep, Event::didWake, Event::willPowerOff}));
  // The request follows the observers within the same slot call, so it has been made by the time
  // the third event is seen.
  EXPECT_EQ(shutdowns, 1);
  // Held until the quit sequence ends.
  EXPECT_EQ(bus.inhibitors(), "shutdown:delay");
  workspace.releaseInhibitor();
  EXPECT_TRUE(waitUntil([&] { return bus.inhibitors().isEmpty(); }));
}

TEST(LogindWorkspaceTest, ACalledOffShutDownTakesTheInhibitorAgain) {
  PrivateBus bus(true);
  ASSERT_TRUE(bus.ready());
  LogindWorkspace workspace(bus.connection());
  // The first observer starts the watch and takes the inhibitor; an empty handler is enough for
  // that.
  workspace.addObserver(Event::willPowerOff, [] {});
  workspace.releaseInhibitor();
  ASSERT_TRUE(waitUntil([&] { return bus.inhibitors().isEmpty(); }));
  bus.emitSignal("PrepareForShutdown", false);
  EXPECT_TRUE(waitUntil([&] { return workspace.holdsInhibitor(); }));
  EXPECT_EQ(bus.inhibitors(), "shutdown:delay");
}

// Covers two ways to have no logind: a bus without the service and a connection that was never
// made. Both accept the observer and leave the watch off.
TEST(LogindWorkspaceTest, WithoutLogindNothingIsWatched) {
  PrivateBus bus(false);
  ASSERT_TRUE(bus.ready());
  LogindWorkspace workspace(bus.connection());
  int calls = 0;
  workspace.addObserver(Event::willSleep, [&] { ++calls; });
  EXPECT_FALSE(workspace.isWatching());
  EXPECT_FALSE(workspace.holdsInhibitor());
  // A bus that is not there at all is the same.
  LogindWorkspace nowhere(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                                        QStringLiteral("nowhere")));
  nowhere.addObserver(Event::didWake, [&] { ++calls; });
  EXPECT_FALSE(nowhere.isWatching());
  EXPECT_EQ(calls, 0);
}

TEST(SingleInstanceTest, ALaterStartHandsOverReopenAndItsUrls) {
  const fs::path folder = freshFolder("instance");
  const QString path = QString::fromStdString((folder / "instance.sock").string());
  SingleInstance nobody(path);
  EXPECT_FALSE(nobody.handOver({}));  // no instance yet: this one runs

  SingleInstance first(path);
  int reopens = 0;
  QStringList urls;
  ASSERT_TRUE(first.listen({[&] { ++reopens; }, [&](const QString& url) { urls.append(url); }}));
  bool handed = false;
  // handOver blocks while it waits on its socket, so it runs in its own thread and the test's
  // thread can run the loop that serves it.
  std::thread second([&] {
    SingleInstance later(path);
    // The second URL holds a line break and is left out before sending. The message is thus a
    // reopen line and one url line, which gives one call of each handler.
    handed = later.handOver({QStringLiteral("zyvraofficial://auth/callback?token=abc"),
                             QStringLiteral("zyvraofficial://a\nreopen")});
  });
  EXPECT_TRUE(waitUntil([&] { return reopens == 1 && urls.size() == 1; }));
  // Joined before handed is read, as the thread writes it without a lock.
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(urls, QStringList{QStringLiteral("zyvraofficial://auth/callback?token=abc")});
  EXPECT_EQ(reopens, 1);  // a URL with a line break cannot pass for a command
  fs::remove_all(folder);
}

TEST(SingleInstanceTest, ASocketLeftByADeadInstanceIsTakenOver) {
  const fs::path folder = freshFolder("stale");
  const QString path = QString::fromStdString((folder / "instance.sock").string());
  {
    QLocalServer dead;
    ASSERT_TRUE(dead.listen(path));
    // Closing unlinks the file, so leave one behind as a crash would.
  }
  QTcpServer unused;
  // A dangling link stands in for the leftover: the name is taken, yet nobody answers behind it.
  ASSERT_EQ(::symlink("/nonexistent", path.toLocal8Bit().constData()), 0);
  SingleInstance next(path);
  EXPECT_TRUE(next.listen({}));
  fs::remove_all(folder);
}

// Whoever owns the socket gets the URLs, sign-in callbacks among them: a socket served by another
// user gets nothing, even where that user could make it.
TEST(SingleInstanceTest, AForeignOwnerOfTheSocketGetsNothing) {
  // The child below changes its uid, which an ordinary user may not do.
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  // Opened to everyone next, or the child could not create its socket here once it has given up
  // root.
  const fs::path folder = freshFolder("foreign");
  ::chmod(folder.c_str(), 0777);
  const fs::path path = folder / "instance.sock";
  int report[2];
  // The child sends two bytes through this pipe: L once it listens, then Y or N for whether any
  // data came.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's server: it counts what reaches it within two seconds.
    ::close(report[0]);
    // The group changes first, because after setuid the process may no longer do so. The exit
    // codes, 2 here and 3 for the bind, show up in the status checked at the end.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed address keeps its
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::chmod(path.c_str(), 0777);
    ::listen(server, 4);
    (void)!::write(report[1], "L", 1);
    const int client = ::accept(server, nullptr, nullptr);
    timeval limit{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    ssize_t total = 0;
    // read gives 0 when the peer closes and -1 at the time limit or on an error; either ends the
    // count.
    for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) total += n;
    const char got = total > 0 ? 'Y' : 'N';
    (void)!::write(report[1], &got, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  // Waits until the child listens, so that a failed connect cannot pass for a refusal. If the
  // child ended early, the read gives 0 and the test stops here.
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  SingleInstance later(QString::fromStdString(path.string()));
  // The connection is made, but the peer's uid differs, so handOver aborts before it writes a
  // byte.
  EXPECT_FALSE(later.handOver({QStringLiteral("zyvraofficial://auth/callback?token=abc")}));
  char got = 0;
  EXPECT_EQ(::read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'N') << "the foreign server received the hand-over";
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(folder);
}

// The socket's folder is this user's alone, or there is no socket at all.
TEST(SingleInstanceTest, TheSocketLivesOnlyInAFolderOfTheUsersOwn) {
  const fs::path runtime = freshFolder("runtime");
  // Put back at the end, as later tests share the environment. A null value means the variable was
  // not set, and it is then unset again.
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.string()));
  const QString expected = QString::fromStdString((runtime / "zyvra/instance.sock").string());
  EXPECT_EQ(SingleInstance::defaultSocketPath(), expected);
  struct stat info {};
  ASSERT_EQ(::lstat((runtime / "zyvra").c_str(), &info), 0);
  // st_mode also holds the file type, hence the mask.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Opened to others, or a link in its place: refused rather than used.
  ::chmod((runtime / "zyvra").c_str(), 0755);
  // 0755 & 077 leaves 055, not 0, so the path comes back empty.
  EXPECT_EQ(SingleInstance::defaultSocketPath(), QString());
  fs::remove_all(runtime / "zyvra");
  fs::create_directories(runtime / "elsewhere");
  ::chmod((runtime / "elsewhere").c_str(), 0700);
  // The link's target is itself a 0700 folder of this user, so the link alone causes the refusal:
  // lstat looks at it and not through it.
  fs::create_directory_symlink(runtime / "elsewhere", runtime / "zyvra");
  EXPECT_EQ(SingleInstance::defaultSocketPath(), QString());
  // Giving a folder away needs root. Its mode stays 0700, which leaves the owner as the one reason
  // to refuse it.
  if (::geteuid() == 0) {
    fs::remove(runtime / "zyvra");
    fs::create_directories(runtime / "zyvra");
    ::chmod((runtime / "zyvra").c_str(), 0700);
    ASSERT_EQ(::chown((runtime / "zyvra").c_str(), 65534, 65534), 0);
    EXPECT_EQ(SingleInstance::defaultSocketPath(), QString());
  }
  // An empty path means no socket, so this instance can neither serve nor hand over.
  SingleInstance none{QString()};
  EXPECT_FALSE(none.listen({}));
  EXPECT_FALSE(none.handOver({}));
  if (saved.isNull()) {
    qunsetenv("XDG_RUNTIME_DIR");
  } else {
    qputenv("XDG_RUNTIME_DIR", saved);
  }
  fs::remove_all(runtime);
}

// Answers every request on loopback with `body`, or never when `silent`.
class OneShotHttp : public QObject {
 public:
  OneShotHttp(QByteArray body, bool silent) : body_(std::move(body)), silent_(silent) {
    // Port 0 lets the system pick a free port, which origin() reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        request_ += socket->readAll();
        // The blank line ends the request's headers; until it has come there is nothing to answer.
        if (silent_ || !request_.contains("\r\n\r\n")) return;
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
        // What is still buffered is sent before the socket closes.
        socket->disconnectFromHost();
      });
    });
  }
  QUrl origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()));
  }
  const QByteArray& request() const { return request_; }

 private:
  QTcpServer server_;
  QByteArray body_;
  bool silent_;
  QByteArray request_;
};

using Answer = std::optional<std::expected<std::string, std::string>>;

// The outer optional tells whether done ran at all, the inner expected whether it brought a body
// or an error.
Answer fetch(QtPublicIpRequester& requester, std::chrono::milliseconds limit, bool fromThread) {
  Answer answer;
  auto done = [&answer](std::expected<std::string, std::string> result) { answer = result; };
  if (fromThread) {
    // get only posts the request here, so the thread can be joined at once; the answer comes while
    // the test's thread waits below.
    std::thread([&] { requester.get("/getIpInfo", limit, done); }).join();
  } else {
    requester.get("/getIpInfo", limit, done);
  }
  // Ten seconds outlast the limits the tests pass, so the requester's own limit ends a silent
  // request first, while the local answer still exists.
  waitUntil([&] { return answer.has_value(); }, std::chrono::seconds(10));
  return answer;
}

TEST(PublicIpRequesterTest, TheAnswerIsTheBodyAsTextFromAnyThread) {
  OneShotHttp server(R"({"ip":"198.51.100.7","country":"JP"})", false);
  QtPublicIpRequester requester(server.origin());
  // false sends directly on the test's thread and true goes through the queued call; both have to
  // give the same text.
  for (bool fromThread : {false, true}) {
    const Answer answer = fetch(requester, std::chrono::seconds(5), fromThread);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(**answer, R"({"ip":"198.51.100.7","country":"JP"})");
  }
  // request() gathers both requests, so this looks at the first one.
  EXPECT_TRUE(server.request().startsWith("GET /getIpInfo HTTP/1.1\r\n"));
}

TEST(PublicIpRequesterTest, ASilentServerEndsInAnErrorAtTheLimitAndABadOriginAtOnce) {
  OneShotHttp server("", true);
  QtPublicIpRequester requester(server.origin());
  // The server accepts the request but stays silent, so the 300 ms limit has to end it.
  const Answer late = fetch(requester, std::chrono::milliseconds(300), false);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());

  // Without an http or https scheme send answers at once, and the five seconds passed below do not
  // matter.
  QtPublicIpRequester nowhere(QUrl(QStringLiteral("not a url")));
  const Answer bad = fetch(nowhere, std::chrono::seconds(5), false);
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_NE(bad->error().find("no usable API origin"), std::string::npos);
}

// Runs the whole path with the real delegate: checkIpInfo sends its GET through the requester to
// the backend peer, and the answer is looked for in the native log file.
TEST(PublicIpRequesterTest, TheStandInsAnswerReachesTheDelegatesLog) {
  apple_extension::Bundle::setMain(
      apple_extension::Bundle(nlohmann::json{{"CFBundleName", "Zyvra"}}));
  appcore::testing::BackendPeer backend;
  QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
  // Replaces the list of CAs for this requester, so the peer's certificate is checked against the
  // peer's own CA file.
  trust.setCaCertificates(
      QSslCertificate::fromPath(QString::fromStdString(backend.caFile().string())));
  AppDelegateParts parts;
  parts.ipInfo =
      std::make_shared<QtPublicIpRequester>(QUrl(QString::fromStdString(backend.origin())), trust);
  auto delegate = AppDelegate::make(std::move(parts));
  // The shared logger outlives this test, so the delegate is taken off again at the end.
  logger_kit::LoggerKit::shared().setDelegate(delegate);
  const auto file = PathUtil::operationNativeLogPath();
  ASSERT_TRUE(file.has_value());
  auto logged = [&] {
    std::ifstream in(*file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("checkIpInfo native success: ");
    return at != std::string::npos && text.find("stand-in", at) != std::string::npos;
  };
  delegate->checkIpInfo();
  EXPECT_TRUE(waitUntil(logged));
  EXPECT_EQ(backend.records("/getIpInfo").size(), 1u);
  logger_kit::LoggerKit::shared().setDelegate(nullptr);
}

TEST(TerminationSignalsTest, SigtermAndSigintBecomeRequestsOnTheLoop) {
  std::vector<int> requests;
  {
    // The watcher lives in a block of its own, so the earlier handlers are back before the mask is
    // read.
    TerminationSignals watcher([&](int signal) { requests.push_back(signal); });
    ::kill(::getpid(), SIGTERM);  // to the process: any thread may take it
    // Waiting here before the second signal fixes the order that is compared below.
    ASSERT_TRUE(waitUntil([&] { return requests.size() == 1; }));
    // From another thread, as the pool's threads would get it.
    std::thread([] { pthread_kill(pthread_self(), SIGINT); }).join();
    ASSERT_TRUE(waitUntil([&] { return requests.size() == 2; }));
  }
  EXPECT_EQ(requests, (std::vector<int>{SIGTERM, SIGINT}));
  // Nothing of it is left in the signal mask that started programs inherit.
  sigset_t mask;
  // With a null set the call changes nothing and just reads this thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGINT));
}

// Gives the reply the test has set and counts the questions, so one test can go through a refusal
// and then a consent.
class ScriptedDelegate : public apple_extension::ApplicationDelegate {
 public:
  apple_extension::TerminateReply reply = apple_extension::TerminateReply::terminateCancel;
  int asked = 0;
  apple_extension::TerminateReply applicationShouldTerminate(
      apple_extension::Application&) override {
    ++asked;
    return reply;
  }
};

TEST(QtApplicationTest, OnlyTerminateNowEndsTheLoopAndTheInhibitorsGoFirst) {
  auto delegate = std::make_shared<ScriptedDelegate>();
  QtApplication application;
  application.setDelegate(delegate);
  int aboutToQuit = 0;
  application.setAboutToQuit([&] { ++aboutToQuit; });

  // Started from a timer because an exit before exec has no effect: the loop has to be running
  // when terminate is called.
  QTimer::singleShot(0, [&] { application.terminate(); });
  // terminate ends the loop with 0, so the fallback uses 7 to be told apart.
  QTimer::singleShot(300, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QCoreApplication::exec(), 7);  // cancelled: only the fallback ended it
  EXPECT_EQ(delegate->asked, 1);
  EXPECT_EQ(aboutToQuit, 0);

  delegate->reply = apple_extension::TerminateReply::terminateNow;
  // This time the request comes from another thread, which just posts it; the decision is taken
  // once the join has returned and the loop goes on.
  QTimer::singleShot(0, [&] { std::thread([&] { application.terminate(); }).join(); });
  // A timer object stops when the test ends, so unlike a pending singleShot it cannot end a later
  // test's loop.
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  fallback.start(5000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(delegate->asked, 2);
  EXPECT_EQ(aboutToQuit, 1);
}

}  // namespace
}  // namespace zyvra::runner
