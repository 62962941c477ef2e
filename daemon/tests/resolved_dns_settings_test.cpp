// The systemd-resolved backend against a recording stand-in of resolvectl run by the daemon's
// tool runner, its reading of resolvectl's output, and the links it finds in a namespace.
#include "resolved_dns_settings.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dns_manager.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "path_util.hpp"

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;
using tarvonic::testing::read_file;
using tarvonic::testing::run_in_child;
using tarvonic::testing::run_program;
using tarvonic::testing::split_lines;
using tarvonic::testing::TempDir;

// No value and an empty text differ: "Link 4 (br0):" is a link known to have no servers, while
// output without a link line is no answer at all. Runs of blanks between servers become one space,
// and a name after "#" stays with its address.
TEST(ResolvectlOutputTest, ServersFollowTheLinkName) {
  struct Case {
    const char* output;
    std::optional<std::string> servers;
  };
  const Case cases[] = {
      {"Link 2 (eth0): 192.168.1.1", "192.168.1.1"},
      {"Link 2 (eth0): 10.0.0.1  fe80::1%eth0\n", "10.0.0.1 fe80::1%eth0"},
      {"Link 3 (wlan0): 1.1.1.1#cloudflare-dns.com 9.9.9.9", "1.1.1.1#cloudflare-dns.com 9.9.9.9"},
      {"Link 4 (br0):", ""},
      {"", std::nullopt},
      {"Failed to resolve interface \"nope\": No such device", std::nullopt},
      {"Global: 8.8.8.8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serversOfResolvectl(c.output), c.servers) << c.output;
}

// Records each call as one line of tab-ended arguments; keeps each link's servers in a file,
// with what its network gave it in <link>.net for a revert.
constexpr const char* kFakeResolvectl = R"sh(#!/bin/sh
d=$(dirname "$0")
{ for a in "$@"; do printf '%s\t' "$a"; done; echo; } >> "$d/calls"
case "$1" in
  dns)
    if [ $# -eq 2 ]; then
      printf 'Link 7 (%s): %s\n' "$2" "$(cat "$d/$2.dns" 2>/dev/null)"
    else
      link=$2; shift 2; echo "$*" > "$d/$link.dns"
    fi ;;
  revert) cp "$d/$2.net" "$d/$2.dns" ;;
esac
)sh";

class ResolvedDnsSettingsTest : public ::testing::Test {
 protected:
  // The folders in PathUtil are shared by the whole process, so they point into the temporary
  // folder before a manager saves anything, and TearDown sets the usual ones again.
  void SetUp() override {
    PathUtil::setFolders(dir_.path() / "run", dir_.path() / "state");
    std::ofstream(fake_) << kFakeResolvectl;
    // The tool runner starts the script as a program, so it needs the execute permission.
    fs::permissions(fake_, fs::perms::owner_all);
    network("eth0", "192.168.1.1 fe80::1%eth0");
    network("wlan0", "");
  }
  void TearDown() override {
    PathUtil::setFolders(std::string(PathUtil::kWorkingFolder),
                         std::string(PathUtil::kStateFolder));
  }
  // Both files start out equal: .dns is what the link uses now and changes with each set, .net
  // stays as it is for a revert to copy back.
  void network(const std::string& link, const std::string& servers) const {
    std::ofstream(dir_.path() / (link + ".net")) << servers << "\n";
    std::ofstream(dir_.path() / (link + ".dns")) << servers << "\n";
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> calls;
    for (auto line : split_lines(read_file(dir_.path() / "calls"))) {
      for (auto& c : line) c = c == '\t' ? ' ' : c;
      // Each argument was recorded with a tab after it, so the last one leaves a blank to cut off:
      // "dns", tab, "eth0", tab becomes "dns eth0".
      calls.push_back(line.substr(0, line.size() - 1));
    }
    return calls;
  }

  // The order of these members matters: the script's path is built from the folder, and the
  // settings from that path.
  TempDir dir_;
  fs::path fake_ = dir_.path() / "resolvectl";
  std::shared_ptr<ResolvedDnsSettings> settings_ =
      std::make_shared<ResolvedDnsSettings>(systemToolRunner(), fake_.string(), [] {
        return std::vector<std::string>{"eth0", "wlan0"};
      });
};

TEST_F(ResolvedDnsSettingsTest, TakeoverAndRestoreRunResolvectlInOrder) {
  DNSManager manager(settings_);
  manager.takeOverDNS("6.6.6.6");
  // A link without servers is saved too, with an empty text, so that the restore knows to revert
  // it.
  EXPECT_EQ(read_file(PathUtil::backupDNSPath()),
            R"({"eth0":"192.168.1.1 fe80::1%eth0","wlan0":""})");
  manager.restoreDNS();

  const std::vector<std::string> expected = {
      "dns eth0",
      "dns wlan0",
      "dns eth0 6.6.6.6",
      "domain eth0 ~.",
      "dns wlan0 6.6.6.6",
      "domain wlan0 ~.",
      // the restore, of a link that still holds the takeover's server: saved servers each as
      // an argument, none as a revert alone
      "dns eth0",
      "revert eth0",
      "dns eth0 192.168.1.1 fe80::1%eth0",
      "dns wlan0",
      "revert wlan0",
      // the clean-up pass
      "dns eth0",
      "dns wlan0",
  };
  // Compared before the servers are asked for below, since those reads are recorded as calls too.
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(settings_->servers("eth0"), "192.168.1.1 fe80::1%eth0");
  EXPECT_EQ(settings_->servers("wlan0"), "");
}

TEST_F(ResolvedDnsSettingsTest, ALinkSomeoneElseSetSinceTheTakeoverIsLeftAlone) {
  DNSManager manager(settings_);
  manager.takeOverDNS("6.6.6.6");
  std::ofstream(dir_.path() / "wlan0.dns") << "203.0.113.7\n";  // as a network manager would
  manager.restoreDNS();
  EXPECT_EQ(settings_->servers("eth0"), "192.168.1.1 fe80::1%eth0");
  EXPECT_EQ(settings_->servers("wlan0"), "203.0.113.7");
}

TEST_F(ResolvedDnsSettingsTest, AMissingResolvectlGivesNoServers) {
  ResolvedDnsSettings settings(systemToolRunner(), (dir_.path() / "absent").string());
  // A program that cannot be run gives no value, not the empty text of a link without servers.
  EXPECT_EQ(settings.servers("eth0"), std::nullopt);
}

TEST(UpLinksTest, LinksThatAreUpApartFromLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const auto result = run_in_child([] {
    // A namespace of this child's own: it goes when the child ends.
    if (::unshare(CLONE_NEWNET) != 0) return 90;
    // Loopback is brought up so that it has to be left out for what it is, not for being down. The
    // other end of the veth pair is never set up, so it must be missing because of its state.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "zyvra-up", "type", "veth", "peer", "name", "zyvra-down"},
             {"ip", "link", "set", "zyvra-up", "up"}}) {
      if (run_program(argv) != 0) return 91;
    }
    const auto links = ResolvedDnsSettings::upLinkNames();
    // Exit code 1 is a failure to list the links at all; an empty list would exit with 0 and fail
    // on the output instead.
    if (!links) return 1;
    for (const auto& link : *links) std::printf("%s\n", link.c_str());
    return 0;
  });
  // Set-up failures have codes of their own, so they are not mistaken for a wrong list of links.
  // Run as root, the test fails on them and does not skip.
  ASSERT_NE(result.exit_code, 90) << "no network namespace";
  ASSERT_NE(result.exit_code, 91) << "no veth links";
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "zyvra-up\n");
}

}  // namespace
}  // namespace zyvra::daemon
