/*
 * Checks what Device reports about the machine and how it settles on an identifier. File readers
 * get paths in a temporary folder, while getUUID gets its platform source and keychain as
 * arguments, so the fallback from platform value to stored item to new UUID can be driven step by
 * step.
 */
#include "Utils/device.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "support/shell_test_support.hpp"

namespace zyvra {
namespace {

using testing_support::TempFolder;
using testing_support::writeText;

// An in-memory keychain that counts calls and can be told to fail. Calls are counted before the
// failure flags are looked at, so refused ones count too.
class RecordingKeychain : public Keychain {
 public:
  std::optional<std::string> get(std::string_view key) override {
    ++reads;
    if (failReads) return std::nullopt;
    auto found = items.find(std::string(key));
    if (found == items.end()) return std::nullopt;
    return found->second;
  }
  bool set(std::string_view value, std::string_view key) override {
    ++writes;
    if (failWrites) return false;
    items[std::string(key)] = std::string(value);
    return true;
  }
  std::map<std::string, std::string> items;
  bool failReads = false;
  bool failWrites = false;
  int reads = 0;
  int writes = 0;
};

const std::regex kUpperUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// Stands for a machine without a platform identifier, which sends getUUID to the keychain.
std::optional<std::string> noPlatform() { return std::nullopt; }

TEST(DeviceTest, TheOsVersionIsVersionIdOrUnknown) {
  TempFolder temp;
  struct Case {
    std::optional<std::string> content;
    std::string version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"NAME=Ubuntu\nVERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='3.19.1'\n", "3.19.1"},
      {"ID=arch\nBUILD_ID=rolling\n", "Unknown"},
      {"VERSION_ID=\"\"\n", "Unknown"},
      {std::nullopt, "Unknown"},
  };
  for (const auto& c : cases) {
    const auto file = temp / "os-release";
    // Removes the previous case's file, so that the case without content really finds none.
    std::filesystem::remove(file);
    if (c.content) writeText(file, *c.content);
    EXPECT_EQ(Device::osVersion(file), c.version) << c.content.value_or("(no file)");
  }
}

TEST(DeviceTest, TheModelNameIsTheFirmwaresProductNameOrUnknown) {
  TempFolder temp;
  writeText(temp / "product_name", "ThinkPad X1 Carbon Gen 9\n");
  EXPECT_EQ(Device::productName(temp / "product_name"), "ThinkPad X1 Carbon Gen 9");
  // Only white space counts as no name, just like a missing file.
  writeText(temp / "blank", "  \n");
  EXPECT_EQ(Device::productName(temp / "blank"), "Unknown");
  EXPECT_EQ(Device::productName(temp / "missing"), "Unknown");
  EXPECT_FALSE(Device::deviceOs().empty());
  EXPECT_FALSE(Device::deviceName().empty());
}

TEST(DeviceTest, ThePlatformUuidIsStableUpperCaseAndNotTheMachineId) {
  const auto id = Device::platformUUID();
  if (!id) GTEST_SKIP() << "this machine has no machine id";
  EXPECT_TRUE(std::regex_match(*id, kUpperUuid)) << *id;
  EXPECT_EQ(Device::platformUUID(), id);
  std::string machineId = testing_support::readText("/etc/machine-id");
  std::string plain;
  for (char c : *id) {
    // Dashes dropped and letters lowered give the form of /etc/machine-id, 32 lower-case hex
    // digits; otherwise the search below could never match and the check would prove nothing.
    if (c != '-') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(machineId.find(plain), std::string::npos);
  RecordingKeychain keychain;
  EXPECT_EQ(Device::getUUID(&Device::platformUUID, keychain), *id);
  // With a platform identifier the keychain is neither read nor written.
  EXPECT_EQ(keychain.reads + keychain.writes, 0);
}

TEST(DeviceTest, WithoutAPlatformUuidANewOneIsStoredAndThenReadBack) {
  RecordingKeychain keychain;
  const auto first = Device::getUUID(noPlatform, keychain);
  EXPECT_TRUE(std::regex_match(first, kUpperUuid)) << first;
  EXPECT_EQ(keychain.items.at("MACUUID"), first);
  EXPECT_EQ(Device::getUUID(noPlatform, keychain), first);
  // Still one write after two calls: the second one found the stored item.
  EXPECT_EQ(keychain.writes, 1);
  // Taken as stored, whatever its case.
  keychain.items["MACUUID"] = "lower-case-id";
  EXPECT_EQ(Device::getUUID(noPlatform, keychain), "lower-case-id");
}

TEST(DeviceTest, AnEmptyItemOrAFailedReadGetsANewUuidAndAFailedStoreIsDropped) {
  RecordingKeychain keychain;
  keychain.items["MACUUID"] = "";
  const auto replaced = Device::getUUID(noPlatform, keychain);
  EXPECT_NE(replaced, "");
  // The empty item was overwritten, not merely passed over.
  EXPECT_EQ(keychain.items["MACUUID"], replaced);

  keychain.failReads = true;
  keychain.failWrites = true;
  const auto fresh = Device::getUUID(noPlatform, keychain);
  EXPECT_TRUE(std::regex_match(fresh, kUpperUuid));
  // With reads failing the stored value is out of reach, so a new one is made, and the failed
  // write does not keep it from being returned.
  EXPECT_NE(fresh, replaced);
  // An empty platform value is treated like a missing one.
  auto empty = [] { return std::optional<std::string>(""); };
  EXPECT_TRUE(std::regex_match(Device::getUUID(empty, keychain), kUpperUuid));
}

}  // namespace
}  // namespace zyvra
