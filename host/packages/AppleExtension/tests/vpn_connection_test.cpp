/*
 * Drives the stop logic of VPNConnection through a subclass whose status changes only when a test
 * says so. A stop request reaches the overridden stopVPNTunnel, which merely counts, so the tunnel
 * stays as it is until becomes() stores a new status and reports it. The cases that wait for a
 * disconnect or a rival stop run the wait on a second thread, and poll the counter to know that it
 * has begun before they go on.
 */
#include "AppleExtension/vpn_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace zyvra::apple_extension {
namespace {

using namespace std::chrono_literals;

// A connection whose tunnel the test disconnects by hand.
class FakeConnection : public VPNConnection {
 public:
  explicit FakeConnection(VPNStatus status) : status_(status) {}
  VPNStatus status() const override { return status_; }
  void stopVPNTunnel() override { ++stopRequests; }

  // Stores the status before notifying: the handler takes no argument, so status() must already
  // return the new value.
  void becomes(VPNStatus status) {
    status_ = status;
    handleVPNStatusDidChange();
  }

  // Atomic because a waiting thread raises it while the test thread polls it.
  std::atomic<int> stopRequests{0};

 private:
  std::atomic<VPNStatus> status_;
};

TEST(VPNConnection, DescriptionTexts) {
  struct Case {
    int value;
    std::string_view reason, status;
  };
  // Each value is cast to both enums, so a row checks two separate tables: 5 is providerDisabled
  // as a reason and disconnecting as a status. 6, 11 and 16 still name reasons but no status; 17
  // and -1 must give the fallback text of both.
  const Case cases[] = {
      {0, "none", "invalid"},
      {1, "userInitiated", "disconnected"},
      {5, "providerDisabled", "disconnecting"},
      {6, "authenticationCanceled", "undefined"},
      {11, "superceded", "undefined"},
      {16, "appUpdate", "undefined"},
      {17, "unknown", "undefined"},
      {-1, "unknown", "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(description(static_cast<ProviderStopReason>(c.value)), c.reason) << c.value;
    EXPECT_EQ(description(static_cast<VPNStatus>(c.value)), c.status) << c.value;
  }
}

TEST(VPNConnection, OnlyTheLatestStopCompletionRunsOnceOnDisconnect) {
  FakeConnection connection(VPNStatus::connected);
  int first = 0, second = 0;
  connection.stopVPN([&] { ++first; });
  connection.stopVPN([&] { ++second; });
  EXPECT_EQ(connection.stopRequests, 2);

  // Disconnecting does not end the stop, so the completion has to stay stored and not run yet.
  connection.becomes(VPNStatus::disconnecting);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(connection.stopCompletion());
  connection.becomes(VPNStatus::disconnected);
  // The repeated report finds no completion left, so `second` stays at 1.
  connection.becomes(VPNStatus::disconnected);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(connection.stopCompletion());
}

TEST(VPNConnection, StopAndWaitEndsOnDisconnectSupersedeOrLimit) {
  {
    // Already disconnected: the wait ends without asking the tunnel to stop.
    FakeConnection connection(VPNStatus::disconnected);
    EXPECT_EQ(connection.stopVPNTunnelAsync(10s), VPNConnection::StopOutcome::disconnected);
    EXPECT_EQ(connection.stopRequests, 0);
  }
  {
    FakeConnection connection(VPNStatus::connected);
    auto waiting =
        std::async(std::launch::async, [&] { return connection.stopVPNTunnelAsync(10s); });
    while (connection.stopRequests == 0) std::this_thread::sleep_for(1ms);
    connection.becomes(VPNStatus::disconnected);
    EXPECT_EQ(waiting.get(), VPNConnection::StopOutcome::disconnected);
  }
  {
    FakeConnection connection(VPNStatus::connected);
    auto waiting =
        std::async(std::launch::async, [&] { return connection.stopVPNTunnelAsync(10s); });
    while (connection.stopRequests == 0) std::this_thread::sleep_for(1ms);
    // The second stop takes the place of the waiting one, which ends as superseded while the
    // tunnel is still connected. The new completion runs only at the disconnect that follows.
    bool later = false;
    connection.stopVPN([&] { later = true; });
    EXPECT_EQ(waiting.get(), VPNConnection::StopOutcome::superseded);
    connection.becomes(VPNStatus::disconnected);
    EXPECT_TRUE(later);
  }
  {
    // Nothing reports a disconnect here, so the 20 ms limit ends the wait.
    FakeConnection connection(VPNStatus::connected);
    EXPECT_EQ(connection.stopVPNTunnelAsync(20ms), VPNConnection::StopOutcome::timedOut);
  }
}

}  // namespace
}  // namespace zyvra::apple_extension
