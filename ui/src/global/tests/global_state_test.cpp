/*
 * Checks the state object's starting values, its predicates for the sign and connection states,
 * and the nesting of notifications during a sign-out. Each test builds its own GlobalState and
 * does not call init, so the reactions that close the tunnel and wipe user data are not attached.
 * What remains are the Qt signals linked in the constructor and the listeners a test adds itself.
 */
#include "global/global_state.hpp"

#include <QSignalSpy>
#include <string>
#include <vector>

#include "qt_test_env.hpp"

namespace appcore::global {
namespace {

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

TEST(GlobalState, AFreshInstance) {
  GlobalState state;
  EXPECT_FALSE(state.webSignInRunning.value());
  EXPECT_FALSE(state.hasUnreadTicket.value());
  EXPECT_FALSE(state.needReload.value());
  EXPECT_EQ(state.connectState.value().code, 0);
  EXPECT_TRUE(state.isUnConnected());
  EXPECT_FALSE(state.selectedLocation.value().has_value());
  EXPECT_FALSE(state.signState.hasValue());
  // signState starts without a value, and reading it then raises instead of answering false.
  EXPECT_THROW((void)state.isSignIn(), std::logic_error);  // before init
  EXPECT_EQ(&GlobalState::instance(), &GlobalState::instance());
}

TEST(GlobalState, SignAndConnectPredicates) {
  struct Case {
    SignState sign;
    bool in, out, offline;
  };
  const std::vector<Case> cases = {{SignState::signIn(), true, false, false},
                                   {SignState::signOut(), false, true, false},
                                   {SignState::offLine(), false, true, true}};
  GlobalState state;
  for (const auto& c : cases) {
    state.signState = c.sign;
    EXPECT_EQ(state.isSignIn(), c.in) << c.sign.value;
    EXPECT_EQ(state.isSignOut(), c.out) << c.sign.value;
    EXPECT_EQ(state.isOffline(), c.offline) << c.sign.value;
  }
  // The row is the code; the columns are unconnected, connecting, connected and reloading. Row 3
  // is all false because none of these four predicates stands for disconnecting.
  const std::vector<std::vector<bool>> connect = {{true, false, false, false},
                                                  {false, true, false, false},
                                                  {false, false, true, false},
                                                  {false, false, false, false},
                                                  {false, false, false, true}};
  for (int code = 0; code < 5; ++code) {
    state.connectState = ConnectState{code};
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((std::vector<bool>{state.isUnConnected(), state.isConnecting(), state.isConnected(),
                                 state.isReloadConnect()}),
              connect[code])
        << code;
  }
}

TEST(GlobalState, SignOutRunsOnceAndItsConnectChangeCompletesInside) {
  GlobalState state;
  state.connectState = ConnectState{ConnectState::connected};
  std::vector<std::string> heard;
  state.connectState.listen(
      [&](const ConnectState& c) { heard.push_back("connect " + std::to_string(c.code)); });
  // The sign-out sequence as the runtime installs it.
  state.signState.listen([&](const SignState& s) {
    if (s == SignState::signIn()) return;
    heard.push_back("signOut");
    state.hasUnreadTicket = false;
    state.connectState = ConnectState{ConnectState::unconnected};
    heard.push_back("isUnConnected " + std::to_string(state.isUnConnected()));
  });
  // Created after the state was set to connected, so that first change is not counted.
  QSignalSpy signSpy(&state, &GlobalState::signStateChanged);
  QSignalSpy connectSpy(&state, &GlobalState::connectStateChanged);
  state.signState = SignState::signOut();
  state.signState = SignState::signOut();
  // The listener's own assignment to connectState is delivered at once, so "connect 0" lands
  // between the two entries of the sign-out. The second, equal assignment of signOut adds nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{"signOut", "connect 0", "isUnConnected 1"}));
  EXPECT_EQ(signSpy.count(), 1);
  EXPECT_EQ(connectSpy.count(), 1);
  EXPECT_EQ(state.property("signState").toString(), "signOut");
  EXPECT_EQ(state.property("connectState").toInt(), 0);
  EXPECT_FALSE(state.property("isSignIn").toBool());
}

}  // namespace
}  // namespace appcore::global
