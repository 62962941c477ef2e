// Which backend serves: systemd-resolved's when the resolver file leads into its folder, asked
// again at every call.
#include "system_dns_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dravik-tracing/tests/child_process.hpp"
#include "fake_dns_settings.hpp"

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;
using tarvonic::testing::TempDir;

// Builds a throwaway tree holding a `run/systemd/resolve` folder, a similarly named sibling and an
// `etc` folder, so the choice of backend is tested without touching the machine's own resolver
// file. SetUp leaves `resolvConf_` absent; each test puts a link or a plain file there and then
// asks which side answers.
class SystemDnsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resolved_);
    fs::create_directories(dir_.path() / "run" / "systemd" / "resolve-other");
    fs::create_directories(dir_.path() / "etc");
    for (const auto* name : {"run/systemd/resolve/stub-resolv.conf",
                             "run/systemd/resolve-other/stub-resolv.conf", "etc/own.conf"}) {
      std::ofstream(dir_.path() / name) << "nameserver 127.0.0.53\n";
    }
  }
  // Creating a symlink fails when the path exists, so the old entry goes first. Removal takes the
  // link itself, not its target, and an absent path is no error.
  void link(const fs::path& target) const {
    fs::remove(resolvConf_);
    fs::create_symlink(target, resolvConf_);
  }

  // Must stay declared before the two paths below, whose initialisers read it.
  TempDir dir_;
  fs::path resolved_ = dir_.path() / "run" / "systemd" / "resolve";
  fs::path resolvConf_ = dir_.path() / "etc" / "resolv.conf";
};

TEST_F(SystemDnsSettingsTest, ResolvedServesWhenTheFileLeadsIntoItsFolder) {
  struct Case {
    const char* what;
    std::optional<fs::path> target;  // none: a file of its own
    bool resolved;
  };
  const Case cases[] = {
      {"a plain file", std::nullopt, false},
      {"a relative link to the stub", "../run/systemd/resolve/stub-resolv.conf", true},
      {"an absolute link to the stub", resolved_ / "stub-resolv.conf", true},
      {"a link to a folder whose name only starts alike",
       dir_.path() / "run/systemd/resolve-other/stub-resolv.conf", false},
      {"a link to another file", "own.conf", false},
      {"a link to nothing", resolved_ / "missing.conf", false},
  };
  for (const auto& c : cases) {
    if (c.target) {
      link(*c.target);
    } else {
      // Writing through a link left by an earlier case would overwrite its target instead of
      // making a plain file.
      fs::remove(resolvConf_);
      std::ofstream(resolvConf_) << "nameserver 10.0.0.1\n";
    }
    EXPECT_EQ(SystemDnsSettings::resolvesInto(resolvConf_, resolved_), c.resolved) << c.what;
  }
}

TEST_F(SystemDnsSettingsTest, TheChoiceIsMadeAtEachCall) {
  auto file = std::make_unique<testing::FakeDnsSettings>();
  auto resolved = std::make_unique<testing::FakeDnsSettings>();
  file->active = {{"file"}};
  resolved->active = {{"eth0"}};
  // Taken before the moves below empty the unique_ptrs, so the call logs can still be read at the
  // end.
  auto* fileFake = file.get();
  auto* resolvedFake = resolved.get();
  SystemDnsSettings settings(std::move(file), std::move(resolved), resolvConf_, resolved_);

  link("own.conf");
  EXPECT_EQ(settings.activeServices(), std::vector<std::string>{"file"});
  link(resolved_ / "stub-resolv.conf");
  EXPECT_EQ(settings.activeServices(), std::vector<std::string>{"eth0"});
  // The link still leads into the resolved folder here, so this call belongs in that fake's log;
  // the `servers` call after relinking belongs in the other's.
  settings.setServers("eth0", {"6.6.6.6"});
  link("own.conf");
  settings.servers("file");
  EXPECT_EQ(fileFake->calls(), (std::vector<std::string>{"activeServices", "servers file"}));
  EXPECT_EQ(resolvedFake->calls(), (std::vector<std::string>{"activeServices", "setServers eth0"}));
}

}  // namespace
}  // namespace zyvra::daemon
