// The connect flow through Zyvra's own channel handlers over a scripted HelperManager: the host
// reports connecting and on, a location change reloads with the running ports, a stop ends at 0.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "connect_host_support.hpp"

namespace appcore::page {
namespace {

using testing::ConnectHostTest;
using namespace std::chrono_literals;

const auto* const kBundle =
    ::testing::AddGlobalTestEnvironment(new zyvra::runner::testing::ShippedBundle);

TEST_F(ConnectHostTest, ConnectReloadAndStopThroughTheHost) {
  logic_->clickConnect();
  ASSERT_TRUE(until([&] { return state() == 2; })) << "state " << state();
  const auto started = helper_->startedWith();
  ASSERT_TRUE(started);
  const auto firstText = toml::parse(started->at("config").get<std::string>());
  EXPECT_EQ(started->at("aesOffset"), TARVONIC_CONFIG_AES_IV);
  EXPECT_EQ(firstText["proxies"].as_array()->size(), 2u);

  // A location change while on: the host reloads; the state stays 2.
  entities::DropOffPointsResponseArray tokyo;
  tokyo.qNodeCode = "JP-TYO";
  config::ConnectUtils::saveSelectedLocation(tokyo);
  logic_->switchConnectType();
  ASSERT_TRUE(until([&] { return helper_->count("reloadVPN(text)") == 1; }));
  EXPECT_EQ(state(), 2);

  // The stop: the host reports off; the flow ends at 0 after its wait.
  logic_->tapStop();
  ASSERT_TRUE(until([&] { return helper_->count("stopVPN") == 1 && clock_->pending() == 1; }));
  clock_->advance(500ms);
  ASSERT_TRUE(until([&] { return state() == 0; }));
}

TEST_F(ConnectHostTest, TheHostsStartErrorEndsAtZeroWithAReport) {
  std::vector<std::string> reports;
  global::AppServices::instance().reportStartConnectFailed = [&](const std::string& content) {
    reports.push_back(content);
  };
  helper_->startFails = true;
  logic_->clickConnect();
  ASSERT_TRUE(until([&] { return !reports.empty(); }));
  EXPECT_EQ(state(), 0);
  EXPECT_NE(reports[0].find("START_CONNET_FAILED"), std::string::npos) << reports[0];
  // The host's reason goes with the failure.
  EXPECT_EQ(components::DialogUtils::overlay().toastText(), "connectFail: unable to override DNS");
  global::AppServices::reset();
}

}  // namespace
}  // namespace appcore::page
