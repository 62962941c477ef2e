#pragma once

// The real daemon as a child process, in folders of the test's own, and the machine's resolver
// file replaced by a file of the test's, bind-mounted in a private mount namespace that this
// test process enters once: the daemon and every restart of it inherit it, and the machine's
// file is never touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"
#include "zyvra/ipc/client.hpp"
#include "zyvra/ipc/helper_protocol.hpp"
#include "zyvra/ipc/layout.hpp"

namespace zyvra::daemon::testing {

using namespace std::chrono_literals;
using ipc::Value;
using ipc::testing::Child;
using ipc::testing::slurp;
using ipc::testing::TempDir;
using ipc::testing::wait_until;
namespace fs = std::filesystem;
namespace sel = ipc::selector;

inline const std::string kResolvConf = "/etc/resolv.conf";
inline const std::string kOriginalResolvConf =
    "# the test's resolver file\nsearch example.test\nnameserver 203.0.113.1\n"
    "nameserver 203.0.113.2\noptions ndots:1\n";

inline bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Why the test cannot run here; none once the namespace and the mount are in place.
inline std::optional<std::string> privateResolverFile() {
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    std::error_code ec;
    // A resolver file that is systemd-resolved's would send the daemon to resolvectl, which
    // reaches the machine's resolver whatever our namespace.
    const auto target = fs::canonical(kResolvConf, ec);
    if (ec || target.string().starts_with("/run/systemd/")) {
      return "this machine's resolver file is no plain file";
    }
    static TempDir holder;
    const auto file = (holder.path() / "resolv.conf").string();
    std::ofstream(file) << kOriginalResolvConf;
    // Private first, so that nothing mounted here reaches the machine's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "no private mount namespace here";
    }
    if (::mount(file.c_str(), kResolvConf.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        !sameFile(file, kResolvConf)) {
      return "the test's resolver file cannot be mounted";
    }
    return std::nullopt;
  }();
  return problem;
}

// The private resolver file, then a network namespace of the test's own with its loopback up,
// for this thread and everything it starts later (the daemon, its core, the tools). Threads made
// before stay outside, so the environment below calls it before the first test. Why the test
// cannot run here; none once both are in place.
inline std::optional<std::string> privateNetwork() {
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    if (auto mounts = privateResolverFile()) return mounts;
    if (::unshare(CLONE_NEWNET) != 0) return "no network namespace of the test's own here";
    TempDir out;
    Child up({"ip", "link", "set", "lo", "up"}, out.path() / "lo.out");
    if (up.wait(std::chrono::seconds(20)) != 0) return "loopback not up: " + up.output();
    return std::nullopt;
  }();
  return problem;
}

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { (void)privateNetwork(); }
};

// A named network namespace beside the test's own, for peers started through `ip netns exec`;
// removed with the object. The name holds the pid, since names are the machine's.
class PeerNamespace {
 public:
  PeerNamespace(std::string role, const fs::path& folder)
      : name_("zv" + role + std::to_string(::getpid())), folder_(folder) {
    ok_ = ok({"ip", "netns", "add", name_}) && ok(exec({"ip", "link", "set", "lo", "up"}));
  }
  ~PeerNamespace() { ok({"ip", "netns", "del", name_}); }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ready() const { return ok_; }
  const std::string& name() const { return name_; }
  std::vector<std::string> exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  // A bounded run of `argv` from the test's own namespace.
  bool ok(const std::vector<std::string>& argv) {
    Child child(argv, folder_ / (name_ + "-" + std::to_string(++runs_) + ".out"));
    return child.wait(std::chrono::seconds(20)) == 0;
  }

 private:
  std::string name_;
  fs::path folder_;
  int runs_ = 0;
  bool ok_ = false;
};

// Written in place: the file is a bind mount.
inline void writeResolvConf(const std::string& text) {
  std::ofstream(kResolvConf, std::ios::binary | std::ios::trunc) << text;
}

inline std::string executableFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove(path, ec);  // a link put there before is replaced, not written through
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path.string();
}

// The service unit's limits that hold outside systemd too: no new privileges, only the
// capabilities of its bounding set, and its file-creation mask. The daemon of every test runs
// under them, so a change that needs more fails here before it fails under systemd.
inline std::vector<std::string> hardenedPrefix() {
  static const std::vector<std::string> prefix = []() -> std::vector<std::string> {
#ifndef HELPER_UNITS_DIR
    return {};  // a test beside the daemon's own, without the unit at hand
#else
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) return {};
    const auto unit =
        slurp(fs::path(HELPER_UNITS_DIR) / fs::path(std::string(ipc::kServiceUnitPath)).filename());
    auto value = [&](std::string_view key) {
      const auto at = unit.find("\n" + std::string(key) + "=");
      if (at == std::string::npos) return std::string();
      const auto start = at + key.size() + 2;
      return unit.substr(start, unit.find('\n', start) - start);
    };
    std::string bounding = "-all";
    std::istringstream capabilities(value("CapabilityBoundingSet"));
    for (std::string name; capabilities >> name;) {
      std::string lower = name.substr(4);  // without "CAP_"
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bounding += ",+" + lower;
    }
    std::vector<std::string> argv{"/bin/sh", "-c", "umask " + value("UMask") + " && exec \"$@\"",
                                  "sh", "/usr/bin/setpriv"};
    if (value("NoNewPrivileges") == "yes") argv.push_back("--no-new-privs");
    argv.push_back("--bounding-set=" + bounding);
    argv.push_back("--");
    return argv;
#endif
  }();
  return prefix;
}

// What a test of the daemon stands on: the daemon's folders and install root in a temp tree,
// the daemon started in them, and bounded runs of system tools. A fixture of its own or a part
// of another fixture.
class HelperFolders {
 public:
  // A tool's exit status (none when it had to be killed) and what it printed.
  struct ToolRun {
    std::optional<int> status;
    std::string output;
    bool ok() const { return status == 0; }
  };

 protected:
  // The resolver file as the test begins, and the folders the daemon is given.
  void prepareFolders() {
    writeResolvConf(kOriginalResolvConf);
    fs::create_directories(home());
    fs::create_directories(other());
    // The daemon's nft is the install root's: one that takes everything, unless a test puts
    // another there. The machine's rule set is never the test's to change.
    executableFile(installed("/usr/sbin/nft"), "#!/bin/sh\nexit 0\n");
  }

  fs::path runtimeDir() const { return dir_.path() / "run"; }
  fs::path stateDir() const { return dir_.path() / "state"; }
  fs::path installRoot() const { return dir_.path() / "root"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path other() const { return dir_.path() / "other"; }
  fs::path socketPath() const { return runtimeDir() / "helper.sock"; }
  fs::path installed(std::string_view path) const {
    return installRoot() / fs::path(std::string(path)).relative_path();
  }

  std::vector<std::string> folderOptions() const {
    return {"--runtime-dir=" + runtimeDir().string(), "--state-dir=" + stateDir().string(),
            "--install-root=" + installRoot().string()};
  }

  // The daemon from `executable` with the folder options and `arguments`.
  std::unique_ptr<Child> startDaemon(const std::vector<std::string>& arguments = {},
                                     const std::string& executable = HELPER_EXECUTABLE) {
    std::vector<std::string> argv = hardenedPrefix();
    argv.push_back(executable);
    for (const auto& option : folderOptions()) argv.push_back(option);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Child>(argv, dir_.path() / ("daemon-" + std::to_string(++runs_)));
  }

  std::unique_ptr<ipc::Client> connect() {
    ipc::ClientOptions options;
    options.socket_path = socketPath();
    options.server_uid = ::geteuid();
    options.call_limit = 20s;
    std::unique_ptr<ipc::Client> client;
    wait_until([&] {
      auto connected = ipc::Client::connect(options);
      if (connected) client = std::move(*connected);
      return client != nullptr;
    });
    return client;
  }

  // Runs a program to its end, at most `limit` long.
  ToolRun run(const std::vector<std::string>& argv, std::chrono::seconds limit = 20s) {
    Child child(argv, dir_.path() / ("tool-" + std::to_string(++tools_)));
    auto status = child.wait(limit);
    return {status, child.output()};
  }

  // The stored flag; none when it was never written.
  std::optional<bool> helperRunningFlag() const {
    const auto json = nlohmann::json::parse(slurp(stateDir() / "defaults.json"), nullptr, false);
    if (!json.is_object() || !json.contains("isHelperRunning")) return std::nullopt;
    return json["isHelperRunning"].get<bool>();
  }

  std::string vpnLog(const fs::path& folder) const { return slurp(folder / "vpnLog.log"); }

  TempDir dir_;
  int runs_ = 0;
  int tools_ = 0;
};

class HelperTest : public ::testing::Test, public HelperFolders {
 protected:
  void SetUp() override {
    if (auto problem = privateResolverFile()) GTEST_SKIP() << *problem;
    prepareFolders();
  }
};

inline bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace zyvra::daemon::testing
