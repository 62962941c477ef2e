/*
 * Checks the readers of a /sys/class/net tree against directories written under the temp
 * directory, so the machine's own links play no part. SetUp makes an empty root, add() writes one
 * link's files into it, and the tests pass that root to sysNetLinks, sysNetLink or hardwarePorts
 * and compare the answers.
 */
#include "NetworkKit/sys_class_net.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "NetworkKit/hardware_ports.hpp"

namespace zyvra::network_kit {
namespace {

namespace fs = std::filesystem;

// A /sys/class/net of the test's own making.
class SysTreeTest : public ::testing::Test {
 protected:
  // The pid and the test's name keep parallel runs apart; the first remove_all clears what a
  // killed run with the same pid may have left.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zyvra-sysnet-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Link {
    std::string name;
    int index;
    int type;
    std::string address;
    std::string flags = "0x1003";
    std::string uevent = "";
    bool wireless = false;
    bool bridge = false;
  };
  // Each stream is a temporary closed at the end of its statement, so the files are complete
  // before a reader opens them.
  void add(const Link& link) {
    auto dir = root_ / link.name;
    fs::create_directories(dir);
    std::ofstream(dir / "ifindex") << link.index << "\n";
    std::ofstream(dir / "type") << link.type << "\n";
    std::ofstream(dir / "address") << link.address << "\n";
    std::ofstream(dir / "flags") << link.flags << "\n";
    std::ofstream(dir / "uevent") << link.uevent;
    if (link.wireless) fs::create_directory(dir / "phy80211");
    if (link.bridge) fs::create_directory(dir / "bridge");
  }
  // Neither the order of adding (3, 1, 4, 2, 5, 6) nor the names sort by index, so the order the
  // tests expect has to come from ifindex.
  void addStandardLinks() {
    add({"wlan0", 3, 1, "3c:22:fb:00:00:03", "0x1003", "DEVTYPE=wlan\nINTERFACE=wlan0\n", true});
    add({"lo", 1, 772, "00:00:00:00:00:00", "0x9"});
    add({"br0", 4, 1, "3c:22:fb:00:00:04", "0x1003", "DEVTYPE=bridge\n", false, true});
    add({"eth0", 2, 1, "3c:22:fb:00:00:02"});
    add({"tun0", 5, 65534, ""});
    add({"wwan0", 6, 65534, "", "0x1091", "DEVTYPE=wwan\n"});
  }

  fs::path root_;
};

TEST_F(SysTreeTest, WalksEveryLinkByIndexWithItsFacts) {
  addStandardLinks();
  auto links = sysNetLinks(root_);
  std::vector<std::string> names;
  for (const auto& l : links) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "wlan0", "br0", "tun0", "wwan0"}));

  const auto& lo = links[0];
  EXPECT_EQ(lo.arpType, 772);
  EXPECT_EQ(lo.flags, 0x9u);
  EXPECT_FALSE(lo.hasEthernetAddress());
  const auto& wlan = links[2];
  EXPECT_TRUE(wlan.wireless);
  EXPECT_EQ(wlan.devType, "wlan");
  EXPECT_TRUE(wlan.hasEthernetAddress());
  EXPECT_TRUE(links[3].bridge);
  // The address file of tun0 holds a lone newline and its uevent is empty: both must read as none,
  // not as empty strings.
  EXPECT_EQ(links[4].address, std::nullopt);
  EXPECT_EQ(links[4].devType, std::nullopt);
  EXPECT_EQ(links[5].devType, "wwan");
  EXPECT_EQ(links[5].flags, 0x1091u);
}

TEST_F(SysTreeTest, OneLinkByNameStaysInsideTheTree) {
  addStandardLinks();
  EXPECT_EQ(sysNetLink("eth0", root_)->index, 2);
  // Joined to the root, "" and "." would name the root itself, ".." its parent and "eth0/.." the
  // root again.
  for (const char* name : {"", ".", "..", "../eth0", "eth0/..", "missing"}) {
    EXPECT_EQ(sysNetLink(name, root_), std::nullopt) << name;
  }
  EXPECT_TRUE(sysNetLinks(root_ / "missing").empty());
}

TEST_F(SysTreeTest, HardwarePortsAreTheLinksWithAnEthernetAddress) {
  addStandardLinks();
  add({"odd0", 7, 1, "3c:22:fb:00:00"});     // too short
  add({"odd1", 8, 1, "3c-22-fb-00-00-08"});  // not the kernel's form
  // lo, tun0, wwan0 and the two odd links drop out; the rest stay in index order 2, 3, 4.
  std::vector<HardwarePort> expected = {
      {"eth0", "eth0", "3c:22:fb:00:00:02", "Ethernet"},
      {"wlan0", "wlan0", "3c:22:fb:00:00:03", "IEEE80211"},
      {"br0", "br0", "3c:22:fb:00:00:04", "Bridge"},
  };
  EXPECT_EQ(hardwarePorts(root_), expected);
}

}  // namespace
}  // namespace zyvra::network_kit
