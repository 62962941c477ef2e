/*
 * Checks a key-value store kept as one JSON object in a file. Several store objects, also in
 * different processes, may work on the same file, so each read must see the latest contents and
 * each write must keep the keys of the others. The tests compare what the store returns with the
 * text on disk, and provoke the hard cases: parallel writers, a writer killed halfway and a file
 * that holds no object.
 */
#include "AppleExtension/user_defaults.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace zyvra::apple_extension {

struct Record {
  std::string name;
  int count = 0;
  // EXPECT_EQ on whole records and on optionals of them needs this.
  friend bool operator==(const Record&, const Record&) = default;
};
// The macro defines the JSON conversions as free functions, which the library finds by the type's
// namespace, so it must stay in the same namespace as Record.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Record, name, count)

namespace {

using nlohmann::json;
using testing_support::readText;
using testing_support::runInChild;
using testing_support::TempFolder;

class UserDefaultsTest : public ::testing::Test {
 protected:
  TempFolder folder;
  // Uses folder, so it must be declared after it. The zyvra subfolder does not exist yet; the
  // first write has to create it.
  std::filesystem::path file = folder / "zyvra/preferences.json";
};

TEST_F(UserDefaultsTest, CodableValuesStoreContainersAndRemoveBareValues) {
  UserDefaults defaults(file);
  const Record record{"home", 3};
  ASSERT_TRUE(defaults.setCodableValue(record, "ui.record"));
  // The dot is part of the key: the file holds one flat key "ui.record", not an object inside
  // "ui".
  EXPECT_EQ(json::parse(readText(file))["ui.record"], (json{{"name", "home"}, {"count", 3}}));
  EXPECT_EQ(defaults.getCodableValue<Record>("ui.record"), record);
  EXPECT_EQ(defaults.getCodableValue<std::vector<int>>("ui.record"), std::nullopt);

  ASSERT_TRUE(defaults.setCodableValue(std::vector<int>{1, 2}, "ui.list"));
  EXPECT_EQ(defaults.getCodableValue<std::vector<int>>("ui.list"), (std::vector<int>{1, 2}));

  // A bare number or string is not stored as a codable value; setting one removes what the key
  // held, so the file ends as an empty object.
  defaults.setCodableValue(5, "ui.record");
  defaults.setCodableValue(std::string("text"), "ui.list");
  EXPECT_EQ(defaults.object("ui.record"), std::nullopt);
  EXPECT_EQ(defaults.object("ui.list"), std::nullopt);
  EXPECT_EQ(json::parse(readText(file)), json::object());
  EXPECT_EQ(defaults.getCodableValue<Record>("missing"), std::nullopt);

  // A plain value stored by another writer reads as an object, but not as a codable value.
  ASSERT_TRUE(defaults.set("ui.debugMode", true));
  EXPECT_EQ(defaults.object("ui.debugMode"), json(true));
  EXPECT_EQ(defaults.getCodableValue<bool>("ui.debugMode"), std::nullopt);
}

TEST_F(UserDefaultsTest, TwoStoresOnOneFileSeeEachOther) {
  UserDefaults first(file), second(file);
  ASSERT_TRUE(first.set("ui.a", 1));
  // The second store was made before this write, so it must look at the file again instead of
  // trusting what it knew.
  EXPECT_EQ(second.object("ui.a"), json(1));
  ASSERT_TRUE(second.set("ui.b", 2));
  EXPECT_EQ(first.object("ui.b"), json(2));
  EXPECT_EQ(first.object("ui.a"), json(1));  // the second write kept the first's key

  // A file replaced by another program is read again.
  std::ofstream(folder / "other.json") << R"({"ui.a": "changed"})";
  std::filesystem::rename(folder / "other.json", file);
  EXPECT_EQ(first.object("ui.a"), json("changed"));
  // The key is gone because the new file replaces the old contents and is not merged with them.
  EXPECT_EQ(first.object("ui.b"), std::nullopt);
}

TEST_F(UserDefaultsTest, WritersInSeveralProcessesLoseNothing) {
  constexpr int kWriters = 4, kKeys = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Each child opens its own store, so the writers share nothing but the file.
      UserDefaults defaults(file);
      bool ok = true;
      for (int k = 0; k < kKeys; ++k)
        ok &= defaults.set("ui.w" + std::to_string(w) + "." + std::to_string(k), k);
      ::_exit(ok ? 0 : 1);
    }
    // The children leave through _exit, which skips the fixture's destructor; otherwise the first
    // one done would remove the folder under the others.
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 writers with 15 different keys each must leave 60. A write based on stale contents would
  // drop keys and lower the count.
  EXPECT_EQ(json::parse(readText(file)).size(), static_cast<std::size_t>(kWriters * kKeys));
}

TEST_F(UserDefaultsTest, WriteCutShortLeavesTheOldFile) {
  UserDefaults defaults(file);
  ASSERT_TRUE(defaults.set("ui.kept", "old"));
  const std::string before = readText(file);

  // The child's file size limit kills it (SIGXFSZ) in the middle of writing the new file.
  const auto child = runInChild([&]() -> int {
    // The value of 4096 bytes cannot fit in 256, so the write is sure to be cut off. The limit
    // applies to the child alone.
    rlimit small{256, 256};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Dying from SIGXFSZ would otherwise dump core.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    UserDefaults writer(file);
    writer.set("ui.big", std::string(4096, 'x'));
    return 0;
  });
  EXPECT_EQ(child.signal, SIGXFSZ);
  // The old file is intact byte for byte, so the new contents cannot have been written over it in
  // place.
  EXPECT_EQ(readText(file), before);
  UserDefaults reader(file);
  EXPECT_EQ(reader.object("ui.kept"), json("old"));
  EXPECT_TRUE(reader.set("ui.after", 1));  // the dead writer's lock went with it
}

TEST_F(UserDefaultsTest, FileWithoutAnObjectIsNotReplaced) {
  std::filesystem::create_directories(file.parent_path());
  // The array is never closed, so the text is not even valid JSON.
  std::ofstream(file) << "[\"not an object\"";
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.object("ui.a"), std::nullopt);
  // The write is refused, so contents the store cannot read are not lost.
  EXPECT_FALSE(defaults.set("ui.a", 1));
  EXPECT_EQ(readText(file), "[\"not an object\"");
}

TEST(UserDefaultsPath, FollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/custom/config", 1);
  EXPECT_EQ(UserDefaults::standardPath(), "/custom/config/zyvra/preferences.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under HOME.
  EXPECT_EQ(UserDefaults::standardPath(), "/home/someone/.config/zyvra/preferences.json");
}

}  // namespace
}  // namespace zyvra::apple_extension
