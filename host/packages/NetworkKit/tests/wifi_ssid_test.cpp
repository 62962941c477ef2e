/*
 * Checks how the name of the joined Wi-Fi network is found, with a fake client and a fake command
 * runner in place of the system's. The client is asked first; when it has no answer and the legacy
 * way is allowed, iw names the link and then its SSID, and the nmcli list is the last resort. The
 * runner records each argument vector, so the tests see which programs were started as well as the
 * result. The last test asks the real system.
 */
#include "NetworkKit/wifi_ssid.hpp"

#include <gtest/gtest.h>

#include <map>

#include "NetworkKit/wifi_name.hpp"

namespace zyvra::network_kit {
namespace {

struct FakeClient : WiFiClient {
  std::optional<std::string> answer;
  std::optional<std::string> ssid() override { return answer; }
};

// Answers by the program's first arguments; records every run.
struct FakeRunner : CommandRunner {
  std::map<std::vector<std::string>, std::optional<std::string>> outputs;
  std::vector<std::vector<std::string>> runs;
  std::optional<std::string> run(const std::vector<std::string>& argv) override {
    runs.push_back(argv);
    // The whole vector must match: one argument more or less finds nothing, which reads as a
    // program that did not run.
    auto found = outputs.find(argv);
    return found == outputs.end() ? std::nullopt : found->second;
  }
};

const std::vector<std::string> kIwDev = {"iw", "dev"};
const std::vector<std::string> kNmcli = {"nmcli", "-t",   "-f",       "ACTIVE,SSID", "device",
                                         "wifi",  "list", "--rescan", "no"};
std::vector<std::string> iwLink(const std::string& name) { return {"iw", "dev", name, "link"}; }

constexpr const char* kIwDevOutput =
    "phy#0\n\tInterface wlp2s0\n\t\tifindex 3\n\t\twdev 0x1\n\t\taddr 3c:22:fb:00:00:03\n"
    "\t\ttype managed\n";
constexpr const char* kIwLinkOutput =
    "Connected to 3c:22:fb:00:00:09 (on wlp2s0)\n\tSSID: Home: Guest\n\tfreq: 5180\n"
    "\tsignal: -48 dBm\n";
// Expected to come out as "Cafe Free Wi-Fi": the first yes row wins, the escaped colon is dropped
// and each run of spaces becomes one.
constexpr const char* kNmcliOutput = "no:Neighbours\nyes:Caf\\:e   Free  Wi-Fi\nyes:Other\n";

class WiFiSSIDTest : public ::testing::Test {
 protected:
  // client and runner must stay ahead of system, which is built from them and refers to them.
  FakeClient client;
  FakeRunner runner;
  WiFiSystem system{client, runner};
};

TEST_F(WiFiSSIDTest, TheClientsAnswerStartsNoProcess) {
  client.answer = "Office";
  for (bool tryLegacy : {true, false}) {
    EXPECT_EQ(WiFiSSID::currentWiFiSSID(tryLegacy, system), "Office");
  }
  // Without the legacy way, no answer from the client is final.
  client.answer = std::nullopt;
  EXPECT_EQ(WiFiSSID::currentWiFiSSID(false, system), std::nullopt);
  EXPECT_TRUE(runner.runs.empty());
}

TEST_F(WiFiSSIDTest, RoadsInOrder) {
  struct Case {
    const char* what;
    // None in these three means that the command does not run.
    std::optional<std::string> iwDev;
    std::optional<std::string> iwLink;
    std::optional<std::string> nmcli;
    // An empty string is an answer and ends the search; none sends it on to the next tool.
    std::optional<std::string> result;
    // What currentSSIDLegacy gives: it asks iw alone, so it stays none where only the list has a
    // name.
    std::optional<std::string> legacy;
    bool ranSlow;
  } cases[] = {
      {"summary gives the name, cut at its separator", kIwDevOutput, kIwLinkOutput, kNmcliOutput,
       "Home", "Home", false},
      {"summary without an SSID line is the empty answer", kIwDevOutput, "Not connected.\n",
       kNmcliOutput, "", "", false},
      {"no Wi-Fi link goes to the list", "phy#0\n", std::nullopt, kNmcliOutput, "Cafe Free Wi-Fi",
       std::nullopt, true},
      {"iw missing goes to the list", std::nullopt, std::nullopt, kNmcliOutput, "Cafe Free Wi-Fi",
       std::nullopt, true},
      {"summary that does not run goes to the list", kIwDevOutput, std::nullopt, kNmcliOutput,
       "Cafe Free Wi-Fi", std::nullopt, true},
      {"no active network is the empty answer", std::nullopt, std::nullopt, "no:Neighbours\n", "",
       std::nullopt, true},
      {"no tools at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       true},
      {"output that is no text", std::string("\tInterface w\xff\n"), std::nullopt,
       std::string("yes:\xfe\n"), std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Assigning in place empties outputs and runs but keeps the object that system refers to.
    runner = FakeRunner{};
    if (c.iwDev) runner.outputs[kIwDev] = c.iwDev;
    if (c.iwLink) runner.outputs[iwLink("wlp2s0")] = c.iwLink;
    if (c.nmcli) runner.outputs[kNmcli] = c.nmcli;
    EXPECT_EQ(WiFiSSID::currentWiFiSSID(true, system), c.result) << c.what;
    // Read before currentSSIDLegacy below adds its own runs to the record.
    bool ranSlow = std::find(runner.runs.begin(), runner.runs.end(), kNmcli) != runner.runs.end();
    EXPECT_EQ(ranSlow, c.ranSlow) << c.what;
    EXPECT_EQ(runner.runs.front(), kIwDev) << c.what;
    EXPECT_EQ(WiFiSSID::currentSSIDLegacy(system), c.legacy) << c.what;
  }
}

TEST_F(WiFiSSIDTest, LinkNamesReachTheToolAsOneArgument) {
  // A shell would split or expand this name; as one element of the vector it must arrive
  // unchanged.
  const std::string name = "wl an\"0'; rm -rf $HOME";
  runner.outputs[kIwDev] = "phy#1\n\tInterface " + name + "\n";
  runner.outputs[iwLink(name)] = "\tSSID: Lab\n";
  EXPECT_EQ(WiFiSSID::currentInterfaceName(system), "wl an\"0'; rm -rf $HOME");
  EXPECT_EQ(WiFiSSID::currentSSID(name, system), "Lab");
  EXPECT_EQ(runner.runs.back(), iwLink(name));
  runner.runs.clear();
  // An empty link name is refused before a process starts.
  EXPECT_EQ(WiFiSSID::currentSSID("", system), std::nullopt);
  EXPECT_TRUE(runner.runs.empty());
}

TEST_F(WiFiSSIDTest, TwoWiFiLinksAndTwoSSIDLinesAreKeptWhole) {
  runner.outputs[kIwDev] = "phy#0\n\tInterface wlan0\nphy#1\n\tInterface wlan1\n";
  EXPECT_EQ(WiFiSSID::currentInterfaceName(system), "wlan0\nwlan1");
  // Two SSID lines give two names joined by a newline, and "B: C" is cut at its separator to "B".
  runner.outputs[iwLink("wlan0")] = "  SSID: A\n\tSSID: B: C\n";
  EXPECT_EQ(WiFiSSID::currentSSID("wlan0", system), "A\nB");
}

TEST(WiFiNameTest, TheSystemQueryAnswersWithoutFailing) {
  // Machines without a joined Wi-Fi link (as here) answer none; the call must not fail or hang.
  auto name = currentWifiNetworkName();
  if (name) {
    EXPECT_FALSE(name->empty());
  }
  EXPECT_EQ(wifiNetworkName("no-such-link0"), std::nullopt);
}

}  // namespace
}  // namespace zyvra::network_kit
