/*
 * Drives both device pages against scripted back-end answers and checks rows, toasts, closing
 * results and the recorded calls. A test scripts the answer for a named call, runs the page's
 * coroutine to its end with run(), then reads what the fixture collected in ui, toasts, backs and
 * calls. The first group covers order, removable flags and reloading of the device list; the
 * second covers ticking rows and signing them out together on the device-limit page.
 */
#include "account_fixture.hpp"
#include "page/devices/device_list_logic.hpp"

namespace appcore::page::testing {
namespace {

// Registered during static initialisation, so the environment is known before the tests run.
// GoogleTest owns the object; the variable exists to make the call happen.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// "isCurrent" is left out unless asked for, so a row without it has to be recognised as this
// device by its code, "dev-1" in these tests.
Json device(const char* code, const char* id, const char* name, bool current = false) {
  Json entry = {{"code", code}, {"deviceID", id}, {"name", name}, {"loginDate", 1000}};
  if (current) entry["isCurrent"] = true;
  return entry;
}

std::vector<std::string> names(const QVariantList& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.toMap()["name"].toString().toStdString());
  return out;
}

// A row with no "removable" key also reads as false here.
std::vector<bool> removable(const QVariantList& rows) {
  std::vector<bool> out;
  for (const auto& row : rows) out.push_back(row.toMap()["removable"].toBool());
  return out;
}

class DeviceListTest : public AccountFixture {};

TEST_F(DeviceListTest, ThisDeviceFirstWithoutRemoveControl) {
  signInUser();
  script("getDeviceList", ok(Json::array({device("x", "1", "A"), device("y", "2", "B"),
                                          device("dev-1", "3", "Mine")})));
  DeviceListLogic logic;
  run(logic.getDeviceList());
  // "Mine" comes last in the answer and must move to the front, while A and B keep their order.
  EXPECT_EQ(names(logic.deviceList()), (std::vector<std::string>{"Mine", "A", "B"}));
  EXPECT_EQ(removable(logic.deviceList()), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(ui, (std::vector<std::string>{"loading", "dismiss"}));
}

TEST_F(DeviceListTest, AbsentDeviceAndOddNumbers) {
  // This device not listed: every row removable unless the answer marked it current; a number
  // that is not decimal gets no control.
  script("getDeviceList", ok(Json::array({device("x", "1", "A"), device("y", "2", "B", true),
                                          device("z", "0x3", "C"), device("w", "-4", "D")})));
  DeviceListLogic logic;
  run(logic.getDeviceList());
  // B is marked current yet stays second: the mark takes its remove control away but does not move
  // it to the front.
  EXPECT_EQ(names(logic.deviceList()), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(removable(logic.deviceList()), (std::vector<bool>{true, false, false, false}));
  // Calling the method directly for "0x3" shows that the number is refused there too, not just
  // hidden in the row.
  run(logic.removeDevice(logic.deviceList()[2].toMap()));
  EXPECT_EQ(count("removeDevices"), 0);
  // An empty answer, or one without data, shows nothing.
  script("getDeviceList", ok(Json::array()));
  run(logic.getDeviceList());
  EXPECT_TRUE(logic.deviceList().isEmpty());
  script("getDeviceList", ok());
  run(logic.getDeviceList());
  EXPECT_TRUE(logic.deviceList().isEmpty());
}

TEST_F(DeviceListTest, RemovalReloadsAndAFailureKeepsTheList) {
  signInUser();
  script("getDeviceList", ok(Json::array({device("dev-1", "3", "Mine"), device("x", "12", "A")})));
  DeviceListLogic logic;
  run(logic.getDeviceList());
  script("removeDevices", refused("ERR", "cannot"));
  run(logic.removeDevice(logic.deviceList()[1].toMap()));
  EXPECT_EQ(toasts, std::vector<std::string>{"cannot"});
  // A refused removal leaves both rows and asks for no new list, so the count stays at 1.
  EXPECT_EQ(logic.deviceList().size(), 2);
  EXPECT_EQ(count("getDeviceList"), 1);

  script("getDeviceList", ok(Json::array({device("dev-1", "3", "Mine")})));
  run(logic.removeDevice(logic.deviceList()[1].toMap()));
  // The last call is the reload, so the removal is the one before it. Its parts are token, type
  // and device number.
  EXPECT_EQ(calls[calls.size() - 2], "removeDevices T xtoken 12");
  EXPECT_EQ(count("getDeviceList"), 2);
  EXPECT_EQ(names(logic.deviceList()), std::vector<std::string>{"Mine"});
}

class LoginLimitedTest : public AccountFixture {
 protected:
  void open(LoginLimitedLogic& logic) {
    QVariantList devices;
    for (const auto& [id, name] : {std::pair{7, "A"}, {9, "B"}, {11, "C"}}) {
      devices.append(QVariantMap{{"deviceID", qint64(id)}, {"name", name}, {"loginDate", 1}});
    }
    // The arguments go in before onReady(), which fills the page from them.
    logic.setArguments(QVariantMap{{"deviceList", devices}, {"token", "B"}, {"type", "google"}});
    logic.onReady();
  }
};

TEST_F(LoginLimitedTest, TicksDriveTheButtonAndOneRequestCarriesThem) {
  LoginLimitedLogic logic;
  open(logic);
  EXPECT_EQ(logic.deviceList().size(), 3);
  EXPECT_FALSE(logic.canRemove());
  // Row 2 is ticked before row 0, yet the request below carries 7 before 11: list order counts,
  // not tick order.
  logic.setChecked(2, true);
  logic.setChecked(0, true);
  EXPECT_TRUE(logic.canRemove());
  logic.setChecked(2, false);
  logic.setChecked(0, false);
  EXPECT_FALSE(logic.canRemove());
  logic.setChecked(2, true);
  logic.setChecked(0, true);

  script("removeDevices", refused("ERR", "refused"));
  run(logic.removeDevices(logic.checkedDevices()));
  EXPECT_EQ(toasts, std::vector<std::string>{"refused"});
  EXPECT_TRUE(backs.empty());
  EXPECT_EQ(logic.checkedDevices().size(), 2);  // the ticks stay

  // The same ticks are sent again without ticking anew; this time the page closes with true.
  run(logic.removeDevices(logic.checkedDevices()));
  EXPECT_EQ(calls.back(), "removeDevices B google 7 11");
  EXPECT_EQ(toasts.back(), "removeSuccess");
  ASSERT_EQ(backs.size(), 1u);
  EXPECT_EQ(backs[0], QVariant(true));
}

TEST_F(LoginLimitedTest, CancelGivesNoResult) {
  LoginLimitedLogic logic;
  open(logic);
  logic.cancel();
  ASSERT_EQ(backs.size(), 1u);
  // An invalid QVariant tells the opener that nothing was signed out, unlike the true of a
  // finished removal.
  EXPECT_FALSE(backs[0].isValid());
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace appcore::page::testing
