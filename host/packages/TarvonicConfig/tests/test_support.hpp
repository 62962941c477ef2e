/*
 * Fixture and file helpers for tests that need a real folder: SetUp makes an empty one before each
 * test, the helpers write and inspect files, and TearDown deletes the folder with its contents.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zyvra::tarvonic_config::testing {

// A folder of its own per test, named with the pid so parallel runs never meet.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::temp_directory_path() /
              ("tarvonic-config-" + std::to_string(::getpid()) + "-" + info->name());
    // Clears what an interrupted run with the same pid and test name may have left, so the test
    // starts from an empty folder.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path file(const std::string& name) const { return folder_ / name; }
  const std::filesystem::path& folder() const { return folder_; }

  static void put(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode keeps line endings byte for byte, and the stream closes on return, before the
    // caller reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  static std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static mode_t mode(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
  }

  // Names in the folder, so a test can see that no temporary was left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets a test compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace zyvra::tarvonic_config::testing
