/*
 * Checks the timestamp format, the parameters of each event, the bound on the events file and the
 * names of network links. The event tests share a fixture that redirects the state folder, the
 * configuration, the host and the sysfs folder, then read back the JSON lines that the real sink
 * wrote. The connectivity tests use a fake sysfs tree, or a child process in a network namespace
 * of its own.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "config/path_constant.hpp"
#include "config/user_utils.hpp"
#include "fake_native.hpp"
#include "platform/device_utils.hpp"
#include "qt_test_env.hpp"
#include "tools/analytics/connectivity.hpp"
#include "tools/analytics/event_utils.hpp"
#include "tools/analytics/firebase_utils.hpp"

namespace appcore::tools::analytics {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// Initialising this constant registers the environment before the tests run; GoogleTest takes
// ownership of the object.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// A missing file gives an empty list, which tests use to show that nothing was written; a
// malformed line throws and fails the test.
std::vector<Ordered> readEvents() {
  std::vector<Ordered> events;
  std::ifstream in(FirebaseUtils::eventsFile());
  for (std::string line; std::getline(in, line);) events.push_back(Ordered::parse(line));
  return events;
}

// The ordered JSON type keeps the order of the file, so comparing this list checks the order as
// well as the names.
std::vector<std::string> keys(const Ordered& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// Resets process-wide state before each test, so that no test depends on what another left behind.
// TearDown restores only the sysfs folder; the rest is set again by the next SetUp.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test a folder of its own, hence an events file that starts out
    // missing.
    folder_ = appcore::testing::QtEnvironment::root() / ("events-" + std::to_string(++counter_));
    fs::create_directories(folder_ / "config");
    ::setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
    config::PathConstant::init((folder_ / "config").string());
    native_ = std::make_shared<appcore::testing::FakeNative>();
    platform::PlatformNativeUtils::init(native_);
    // The identifier must come from this test's fake, or the call count and the simulated failure
    // would not show.
    platform::DeviceUtils::resetCaches();
    config::UserUtils::userModule() = std::nullopt;
    // This folder is not created, so the real links of the machine cannot influence a test.
    EventUtils::setSysClassNet((folder_ / "no-links").string());
  }
  void TearDown() override { EventUtils::setSysClassNet("/sys/class/net"); }

  fs::path folder_;
  std::shared_ptr<appcore::testing::FakeNative> native_;
  static inline int counter_ = 0;
};

TEST(Timestamp, MillisecondsOrMicroseconds) {
  using namespace std::chrono;
  const sys_time<microseconds> base = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;
  // 123000 microseconds are whole milliseconds and print three digits; 1 microsecond needs six,
  // with its leading zeros kept.
  const std::vector<std::pair<microseconds, std::string>> cases = {
      {123456us, "2024-05-06 07:08:09.123456Z"},
      {123000us, "2024-05-06 07:08:09.123Z"},
      {0us, "2024-05-06 07:08:09.000Z"},
      {1us, "2024-05-06 07:08:09.000001Z"}};
  for (const auto& [fraction, expected] : cases) {
    EXPECT_EQ(EventUtils::formatTimestamp(base + fraction), expected);
  }
}

TEST_F(Events, BaseMapBeforeAndAfterSignIn) {
  auto base = appcore::testing::await(EventUtils::baseMap());
  // An assertion that stops the test, since the lines below index the four entries.
  ASSERT_EQ(base.size(), 4u);
  EXPECT_EQ(base[0].first, "timestamp");
  EXPECT_TRUE(std::regex_match(base[0].second,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(\d{3}|\d{6})Z)")))
      << base[0].second;
  EXPECT_EQ(base[1], (std::pair<std::string, std::string>{"email", "unknown"}));
  EXPECT_EQ(base[2], (std::pair<std::string, std::string>{"deviceCode", "host-device-id"}));
  EXPECT_EQ(base[3], (std::pair<std::string, std::string>{"deviceOs", "Linux_12"}));

  entities::UserInfoResponseData user;
  user.email = "ada@example.test";
  config::UserUtils::userModule() = user;
  base = appcore::testing::await(EventUtils::baseMap());
  EXPECT_EQ(base[1].second, "ada@example.test");
  // Two baseMap() calls have run by now, but only the first reached the host.
  EXPECT_EQ(native_->deviceIdCalls, 1);  // then read from deviceID.txt
}

TEST_F(Events, EachEventWithItsParametersInOrder) {
  fs::create_directories(folder_ / "net" / "eth0");
  // Flags with the lowest bit set mark the link as up; with type 1 and no wireless or tunnel file
  // it counts as "ethernet".
  std::ofstream(folder_ / "net" / "eth0" / "flags") << "0x1003\n";
  std::ofstream(folder_ / "net" / "eth0" / "type") << "1\n";
  EventUtils::setSysClassNet((folder_ / "net").string());
  // The lambda captures nothing, so its coroutine does not depend on the lambda object staying
  // alive.
  EventUtils::setClientVersionSource([]() -> QCoro::Task<std::string> { co_return "client/1"; });

  struct Case {
    std::function<QCoro::Task<void>()> raise;
    std::string name;
    // The pairs expected after the four base parameters, in file order.
    std::vector<std::pair<std::string, std::string>> own;
  };
  const std::vector<Case> cases = {
      {[] { return EventUtils::setAppLaunchEvent(); }, "app_launch", {}},
      {[] { return EventUtils::setSignUpEvent(); }, "user_register", {}},
      {[] { return EventUtils::setSignInEvent(); }, "user_sign_in", {}},
      {[] { return EventUtils::setSignOutEvent(); }, "user_sign_out", {}},
      {[] { return EventUtils::setStartAccelerateEvent(); },
       "start_accelerate",
       {{"mode", "smart"}, {"success", "true"}}},
      {[] { return EventUtils::setStopAccelerateEvent(); },
       "stop_accelerate",
       {{"mode", "smart"}, {"success", "true"}}},
      {[] { return EventUtils::setNetworkErrorEvent("https://h/x", "null", "networkError"); },
       "network_error",
       {{"url", "https://h/x"},
        {"parameters", "null"},
        {"response", "networkError"},
        {"network_environment", "ethernet"}}},
      {[] { return EventUtils::setDeviceInfoEvent("192.0.2.7", "DE"); },
       "device_info",
       {{"app_version", QCoreApplication::applicationVersion().toStdString()},
        {"sys_version", "client/1"},
        {"ip", "192.0.2.7"},
        {"country_code", "DE"},
        {"network", "ethernet"}}},
  };
  // Each event is finished before the next is raised, so line i of the file belongs to case i.
  for (const auto& c : cases) EXPECT_TRUE(appcore::testing::attempt(c.raise()).has_value());
  // Restores the default source, which is shared by the whole process.
  EventUtils::setClientVersionSource(nullptr);

  const auto events = readEvents();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(events[i]["name"], cases[i].name);
    std::vector<std::string> expectedKeys = {"timestamp", "email", "deviceCode", "deviceOs"};
    for (const auto& [key, value] : cases[i].own) {
      expectedKeys.push_back(key);
      EXPECT_EQ(events[i]["parameters"][key], value);
    }
    // Comparing the full list also catches an extra, missing or misplaced key, which the value
    // checks above would not.
    EXPECT_EQ(keys(events[i]["parameters"]), expectedKeys);
  }
}

// The host call throws, yet the awaited event succeeds because send() catches the exception. The
// sign-out event then shows that the failure is not remembered.
TEST_F(Events, AFailedDeviceIdDropsOnlyItsEvent) {
  native_->failDeviceId = true;
  EXPECT_TRUE(appcore::testing::attempt(EventUtils::setSignInEvent()).has_value());
  EXPECT_TRUE(readEvents().empty());
  native_->failDeviceId = false;
  EXPECT_TRUE(appcore::testing::attempt(EventUtils::setSignOutEvent()).has_value());
  const auto events = readEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "user_sign_out");
}

TEST_F(Events, TheFileStaysBoundedWithOneBackup) {
  // Each line takes about 40,047 bytes, so 26 fit below 1,048,576 and a 27th does not. Sixty
  // events therefore rotate twice, before n = 26 and n = 52: the second backup replaces the first,
  // and the current file ends with n = 52 to 59.
  const std::string bulk(40'000, 'x');
  for (int i = 0; i < 60; ++i)
    FirebaseUtils::setEvent("bulk", {{"n", std::to_string(i)}, {"b", bulk}});
  const auto file = FirebaseUtils::eventsFile();
  const fs::path backup = file.string() + ".1";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_LT(fs::file_size(file), FirebaseUtils::kMaxFileBytes);
  EXPECT_LT(fs::file_size(backup), FirebaseUtils::kMaxFileBytes);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto last = readEvents();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back()["parameters"]["n"], "59");  // nothing of the newest lost
  // The value alone is as long as the limit, so the whole line exceeds it and is refused, leaving
  // the current file as it was.
  FirebaseUtils::setEvent("huge", {{"b", std::string(FirebaseUtils::kMaxFileBytes, 'y')}});
  EXPECT_LT(fs::file_size(file), FirebaseUtils::kMaxFileBytes);
}

// One link in a fake sysfs tree.
struct Link {
  std::string name;
  // Hexadecimal text; an odd value means that the link is up, so "0x1003" is up and "0x1002" is
  // down.
  std::string flags;
  int type;
  // Decides the order of the names, whatever the order of the links in the case.
  int index;
  std::vector<std::string> marks;  // extra files ("wireless", "tun_flags")
  std::string uevent;
};

TEST(Connectivity, NamesFromTheLinks) {
  struct Case {
    std::vector<Link> links;
    std::string names;
  };
  // In the fourth case indices 3, 5 and 2 put eth0 first, giving "ethernet,wifi,vpn". In the
  // fifth, wg0 leads with index 4, and eth0 and eth1 share a kind, so "ethernet" appears once. The
  // last link is up but fits no named kind, hence "other".
  const std::vector<Case> cases = {
      {{}, "none"},
      {{{"lo", "0x9", 772, 1, {}, ""}}, "none"},
      {{{"eth0", "0x1002", 1, 2, {}, ""}}, "none"},  // down
      {{{"lo", "0x9", 772, 1, {}, ""},
        {"wlan0", "0x1003", 1, 3, {"wireless"}, "DEVTYPE=wlan"},
        {"tun0", "0x10d1", 65534, 5, {"tun_flags"}, ""},
        {"eth0", "0x1003", 1, 2, {}, ""}},
       "ethernet,wifi,vpn"},
      {{{"wg0", "0x91", 65534, 4, {}, "DEVTYPE=wireguard\nINTERFACE=wg0"},
        {"eth1", "0x1003", 1, 7, {}, ""},
        {"eth0", "0x1003", 1, 6, {}, ""}},
       "vpn,ethernet"},
      {{{"sit1", "0x1", 776, 2, {}, ""}}, "other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The process id keeps parallel runs apart and the case number keeps the trees apart;
    // remove_all clears what an aborted run may have left.
    const fs::path root = fs::temp_directory_path() /
                          ("sysnet-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& link : c.links) {
      fs::create_directories(root / link.name);
      std::ofstream(root / link.name / "flags") << link.flags << "\n";
      std::ofstream(root / link.name / "type") << link.type << "\n";
      std::ofstream(root / link.name / "ifindex") << link.index << "\n";
      std::ofstream(root / link.name / "uevent") << link.uevent << "\n";
      // Opening the stream creates the file, which stays empty.
      for (const auto& mark : link.marks) std::ofstream(root / link.name / mark) << "";
    }
    EXPECT_EQ(connectivityNames(root), c.names) << n;
    fs::remove_all(root);
  }
}

// A fresh network namespace holds only its loopback link, which is down.
TEST(Connectivity, NoneInANamespaceWithoutLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // unshare() changes the calling process for good, so it runs in a child and the other tests keep
  // their namespaces.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays in place if a step below fails, so the parent's comparison fails instead of judging
    // the wrong links.
    std::string answer = "setup failed";
    // The order matters. Mounts are made private before sysfs is mounted, or the new mount could
    // spread to the parent's namespace; and sysfs shows the network namespace it was mounted from,
    // so it must be mounted after unshare().
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0) {
      answer = connectivityNames();
    }
    (void)!::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The parent has closed its write end, so read() returns even if the child dies without
  // answering. The last byte stays zero.
  char buffer[128] = {};
  const auto got = ::read(pipeFds[0], buffer, sizeof buffer - 1);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "none");
}

}  // namespace
}  // namespace appcore::tools::analytics
