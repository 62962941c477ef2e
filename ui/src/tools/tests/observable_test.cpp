/*
 * Pins down when an Observable calls its listeners and in which order: on the first assignment, on
 * later ones that differ, and over a copy of the list. The tests record the calls in a vector or a
 * counter and compare the whole record at the end, so an extra call fails as surely as a missing
 * one.
 */
#include "tools/observable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entities/location_entities.hpp"

namespace appcore::tools {
namespace {

TEST(Observable, FirstAssignmentNotifiesEqualLaterOnesDoNot) {
  Observable<int> value{0};
  std::vector<int> heard;
  value.listen([&](int v) { heard.push_back(v); });
  value = 0;  // equal to the initial value, yet the first assignment
  value = 0;
  value = 3;
  value = 3;
  value = 0;
  // Five assignments, three calls. The comparison is with the value held at that moment, so going
  // back to 0 after 3 counts as a change.
  EXPECT_EQ(heard, (std::vector<int>{0, 3, 0}));
}

TEST(Observable, NoValueBeforeTheFirstAssignment) {
  Observable<std::string> value;
  EXPECT_FALSE(value.hasValue());
  EXPECT_THROW((void)value.value(), std::logic_error);
  value = "signOut";
  EXPECT_EQ(value.value(), "signOut");
}

TEST(Observable, ListenersRunInOrderOverACopy) {
  Observable<int> value{0};
  std::vector<std::string> heard;
  Observable<int>::ListenerId second = 0;
  value.listen([&](int v) {
    heard.push_back("first " + std::to_string(v));
    // Added while notifying: hears only later changes.
    if (v == 1) value.listen([&](int w) { heard.push_back("late " + std::to_string(w)); });
  });
  second = value.listen([&](int v) { heard.push_back("second " + std::to_string(v)); });
  // The copy taken for this change holds two listeners; the late one joins only the live list and
  // is first called for 2.
  value = 1;
  value.removeListener(second);
  value = 2;
  EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 1", "first 2", "late 2"}));
}

TEST(Observable, AListenerAssigningAnotherObservableSeesThatNotificationComplete) {
  Observable<std::string> sign;
  Observable<int> connect{2};
  std::vector<std::string> heard;
  connect.listen([&](int v) { heard.push_back("connect " + std::to_string(v)); });
  sign.listen([&](const std::string& s) {
    heard.push_back("sign " + s);
    // The nested assignment runs its listeners before it returns, so "connect 0" lands between the
    // two entries of this listener and ahead of the second sign listener.
    if (s != "signIn") connect = 0;
    heard.push_back("after connect " + std::to_string(connect.value()));
  });
  sign.listen([&](const std::string& s) { heard.push_back("sign second " + s); });
  sign = "signOut";
  sign = "signOut";  // the sign-out does not run twice
  EXPECT_EQ(heard, (std::vector<std::string>{"sign signOut", "connect 0", "after connect 0",
                                             "sign second signOut"}));
}

TEST(Observable, EntitiesCompareByTheirJson) {
  using Location = appcore::entities::DropOffPointsResponseArray;
  Observable<std::optional<Location>> selected{std::nullopt};
  int heard = 0;
  selected.listen([&](const auto&) { ++heard; });
  Location a = Location::fromJson(nlohmann::ordered_json::parse(R"({"isSmart":false})"));
  selected = a;
  // A separate object with equal JSON: no call. The two calls counted below come from the first
  // location and the first nullopt.
  selected = Location::fromJson(nlohmann::ordered_json::parse(R"({"isSmart":false})"));
  selected = std::nullopt;
  selected = std::nullopt;
  EXPECT_EQ(heard, 2);
}

TEST(Observable, SilentChangeTellsNobody) {
  Observable<int> value{1};
  int heard = 0;
  value.listen([&](int) { ++heard; });
  // Only the value changes. The observable still counts as never assigned, so a following
  // assignment would notify even with 5.
  value.modifySilently([](int& v) { v = 5; });
  EXPECT_EQ(value.value(), 5);
  EXPECT_EQ(heard, 0);
}

}  // namespace
}  // namespace appcore::tools
