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

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

// Written in place: the file is a bind mount.
inline void writeResolvConf(const std::string& text) {
  std::ofstream(kResolvConf, std::ios::binary | std::ios::trunc) << text;
}

inline std::string executableFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path.string();
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = privateResolverFile()) GTEST_SKIP() << *problem;
    writeResolvConf(kOriginalResolvConf);
    fs::create_directories(home());
    fs::create_directories(other());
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
    std::vector<std::string> argv{executable};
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

  // The stored flag; none when it was never written.
  std::optional<bool> helperRunningFlag() const {
    const auto json = nlohmann::json::parse(slurp(stateDir() / "defaults.json"), nullptr, false);
    if (!json.is_object() || !json.contains("isHelperRunning")) return std::nullopt;
    return json["isHelperRunning"].get<bool>();
  }

  std::string vpnLog(const fs::path& folder) const { return slurp(folder / "vpnLog.log"); }

  TempDir dir_;
  int runs_ = 0;
};

inline bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace zyvra::daemon::testing
