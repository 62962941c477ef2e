/*
 * Gives each test its own folder, operation log and preference store, and reads the input anew on
 * each call, so a test may change its copy freely. SetUp has to run before a build, since logging
 * and preferences go through process-wide objects that it points at the folder.
 */
#pragma once

// The stand-in back end's connection configuration and group rules, read from its fixture file,
// and the set-up every build needs (operation log and preferences in a folder of this process).

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <AppleExtension/user_defaults.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "config/local_storage.hpp"
#include "entities/connect_config_entities.hpp"
#include "global/logger_manager.hpp"

namespace appcore::config::testing {

inline entities::Json connectFixture() {
  std::ifstream in(CONNECT_FIXTURE);
  return entities::Json::parse(in);
}

inline entities::PickUpPointConfigResponseData standInConfiguration() {
  return entities::PickUpPointConfigResponseData::fromJson(connectFixture()["pickUpPointConfig"]);
}

inline entities::GroupRuleResponseData standInRules() {
  return entities::GroupRuleResponseData::fromJson(connectFixture()["groupRule"]);
}

inline toml::table parseText(const std::string& text) {
  // A parse error is recorded with the whole text, and the caller goes on with an empty table.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    ADD_FAILURE() << error.description() << "\n" << text;
    return {};
  }
}

class BuildFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("appcore-core-config-" + std::to_string(::getpid()) + "-" + test->name());
    // Clears what an earlier run with the same process id and test name may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    global::LoggerManager::instance().initWithConfigDir(dir_.string());
    preferences_ =
        std::make_unique<zyvra::apple_extension::UserDefaults>(dir_ / "preferences.json");
    // LocalStorage gets a raw pointer; ownership stays with preferences_.
    LocalStorage::init(preferences_.get());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> preferences_;
};

}  // namespace appcore::config::testing
