/*
 * Checks how a system proxy is detected on Linux from the network interfaces, a sysfs tree and the
 * proxy environment variables. Interfaces are first narrowed down to candidates; the variables are
 * consulted only if one remains, and a proxy counts only when it is listed under a candidate's
 * name. The full detection is tested with tables of cases, and the steps for candidates, settings
 * and lookup are also tested alone. Records, tree and environment are all made up by the test, so
 * the machine's own network and proxy settings play no part.
 */
#include "AppDelegate/system_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/shell_test_support.hpp"

namespace zyvra::runner {
namespace {

using Family = InterfaceRecord::Family;
using method_channel::List;
using method_channel::Map;
using method_channel::Value;

// A synthetic /sys/class/net: a physical device has "device", a bridge "bridge".
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"eth0", "wlp2s0", "enp3s0"}) link(name, "device");
    link("br0", "bridge");
    link("bridge100", "bridge");
    link("lo", "device");  // loopback never counts, whatever sysfs says
    // These two get a folder but neither marker, which is what sets a tunnel or a virtual link
    // apart from a real device or a bridge.
    std::filesystem::create_directories(temp_ / "tun0");
    std::filesystem::create_directories(temp_ / "veth1a2b");
  }
  void link(const std::string& name, const std::string& marker) {
    std::filesystem::create_directories(temp_ / name / marker);
  }
  ProxySources sources(std::vector<InterfaceRecord> records,
                       std::map<std::string, std::string> environment) {
    ProxySources s;
    s.sysClassNet = temp_.path();
    // The lambdas own copies of the records and the environment, so temporaries may be passed in.
    // The one below also counts its reads in the fixture, which therefore has to outlive the
    // sources.
    s.interfaces = [records] { return records; };
    s.environment = [this, environment](const std::string& name) -> std::optional<std::string> {
      ++environmentReads_;
      auto found = environment.find(name);
      // A variable set to an empty text is returned as present, so it is up to the detection to
      // treat it as unset.
      return found == environment.end() ? std::nullopt : std::optional(found->second);
    };
    return s;
  }

  testing_support::TempFolder temp_;
  int environmentReads_ = 0;
};

InterfaceRecord up(std::string name, Family family = Family::ipv4) {
  // The last two flags say that the interface is up and that it is not loopback.
  return {std::move(name), family, true, false};
}

TEST_F(SystemProxyTest, CasesInLinuxForm) {
  struct Case {
    const char* what;
    std::vector<InterfaceRecord> records;
    std::map<std::string, std::string> environment;
    bool answer;
  };
  // A true answer needs both halves: an interface that is up, has an IPv4 address and a device or
  // bridge folder, and a variable naming a proxy. The false cases mostly spoil one half and keep
  // the other good. In the last case tun0 has no marker and the first enp3s0 record is IPv6, so
  // the second enp3s0 record decides.
  const std::vector<Case> cases = {
      {"only a tunnel interface is up", {up("tun0")}, {{"http_proxy", "http://p:3128"}}, false},
      {"a virtual machine's bridge with a SOCKS proxy",
       {up("bridge100")},
       {{"all_proxy", "socks5://127.0.0.1:1080"}},
       true},
      {"a bridge named br0, upper-case variable",
       {up("br0")},
       {{"HTTPS_PROXY", "http://p:3128"}},
       true},
      {"Wi-Fi is wlp*", {up("wlp2s0")}, {{"http_proxy", "http://p:3128"}}, true},
      {"only variables that name no proxy kind",
       {up("eth0")},
       {{"no_proxy", "localhost"}, {"ftp_proxy", "http://p:21"}},
       false},
      {"an empty variable is unset", {up("eth0")}, {{"http_proxy", ""}}, false},
      {"the device is down",
       {{"eth0", Family::ipv4, false, false}},
       {{"https_proxy", "http://p:3128"}},
       false},
      {"the device has only IPv6 and link addresses",
       {up("eth0", Family::ipv6), up("eth0", Family::ethernet)},
       {{"https_proxy", "http://p:3128"}},
       false},
      {"a virtual link without device or bridge",
       {up("veth1a2b")},
       {{"https_proxy", "http://p:3128"}},
       false},
      {"an interface sysfs does not know", {up("en0")}, {{"https_proxy", "http://p:3128"}}, false},
      {"loopback, even with a device entry",
       {{"lo", Family::ipv4, true, true}},
       {{"http_proxy", "http://p:3128"}},
       false},
      {"a name that climbs out of the tree",
       {up("../eth0")},
       {{"http_proxy", "http://p:3128"}},
       false},
      {"no interfaces at all", {}, {{"http_proxy", "http://p:3128"}}, false},
      {"a candidate after ones that do not count",
       {up("tun0"), up("lo"), up("enp3s0", Family::ipv6), up("enp3s0")},
       {{"all_proxy", "socks5://h:1"}},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectSystemProxy(sources(c.records, c.environment)), c.answer) << c.what;
  }
}

TEST_F(SystemProxyTest, NoCandidateMeansTheSettingsAreNotRead) {
  EXPECT_FALSE(detectSystemProxy(sources({up("tun0")}, {{"http_proxy", "http://p:3128"}})));
  // A false answer alone could also come from reading the variables and finding nothing; the
  // counter shows they were never asked for.
  EXPECT_EQ(environmentReads_, 0);
}

TEST_F(SystemProxyTest, CandidatesKeepTheirOrderOncePerAddress) {
  // Five records give three names: tun0 has no marker and br0 has only IPv6. The name wlp2s0 stays
  // twice because there is one record per address and duplicates are not merged.
  const auto candidates = proxyCandidateInterfaces(
      sources({up("wlp2s0"), up("tun0"), up("eth0"), up("wlp2s0"), up("br0", Family::ipv6)}, {}));
  std::vector<std::string> names;
  for (const auto& candidate : candidates) names.push_back(candidate.name);
  EXPECT_EQ(names, (std::vector<std::string>{"wlp2s0", "eth0", "wlp2s0"}));
}

TEST_F(SystemProxyTest, TheSettingsCarryEachVariableUnderEveryCandidate) {
  // The names are given directly, so the record list can stay empty. Both spellings of the HTTP
  // variable are set and the lower-case one wins, while ALL_PROXY has no lower-case rival and
  // becomes SOCKSProxy.
  const auto settings =
      systemProxySettings({"eth0", "br0"}, sources({}, {{"http_proxy", "http://a:1"},
                                                        {"HTTP_PROXY", "http://ignored:2"},
                                                        {"ALL_PROXY", "socks5://b:3"}}));
  ASSERT_TRUE(settings);
  const Map proxies{{"HTTPProxy", "http://a:1"}, {"SOCKSProxy", "socks5://b:3"}};
  EXPECT_EQ(*settings, Value(Map{{"__SCOPED__", Map{{"eth0", proxies}, {"br0", proxies}}}}));
  // With no variable set the result is an empty optional, not a map with empty entries.
  EXPECT_FALSE(systemProxySettings({"eth0"}, sources({}, {})));
}

TEST(ScopedProxy, IllTypedOrMissingPartsCountAsNoProxy) {
  const std::vector<std::string> names = {"eth0", "br0"};
  struct Case {
    const char* what;
    Value settings;
    bool answer;
  };
  // A proxy counts only as an exactly spelled key in a map under one of the names; an enable flag
  // with a port is not enough. A broken entry is skipped rather than ending the search: eth0 holds
  // a text in one case, and br0 still gives true.
  const std::vector<Case> cases = {
      {"not a map", Value("HTTPProxy"), false},
      {"no scoped part", Value(Map{{"HTTPProxy", "p"}}), false},
      {"scoped part of the wrong kind", Value(Map{{"__SCOPED__", List{"eth0"}}}), false},
      {"enable flag and port only",
       Value(Map{{"__SCOPED__", Map{{"eth0", Map{{"HTTPEnable", 1}, {"HTTPPort", 8080}}}}}}),
       false},
      {"an entry of the wrong kind, then a proxy",
       Value(Map{{"__SCOPED__", Map{{"eth0", "HTTPProxy"}, {"br0", Map{{"SOCKSProxy", "h"}}}}}}),
       true},
      {"a proxy for another interface",
       Value(Map{{"__SCOPED__", Map{{"wlp2s0", Map{{"HTTPSProxy", "h"}}}}}}), false},
      {"case counts", Value(Map{{"__SCOPED__", Map{{"eth0", Map{{"httpproxy", "h"}}}}}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasScopedProxy(c.settings, names), c.answer) << c.what;
}

}  // namespace
}  // namespace zyvra::runner
