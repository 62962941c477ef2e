#pragma once

// A fresh overlay, an operation log in a temporary folder, the English tables and a fake clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "components/dialog/dialog_utils.hpp"
#include "components/timing.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"

namespace appcore::components {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("appcore-kit-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    global::LoggerManager::instance().initWithConfigDir(dir_.string());
    i18n::TranslationStore::instance().install(i18n::Locale{"en", "", "US"});
    clock_ = std::make_shared<FakeTiming>();
    Timing::setCurrent(clock_);
    DialogUtils::setOverlay(&overlay_);
  }
  void TearDown() override {
    DialogUtils::setOverlay(nullptr);
    Timing::setCurrent(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // The operation-log lines written so far, without their time and level.
  std::vector<std::string> logLines() const {
    std::vector<std::string> texts;
    for (const auto& line : global::LoggerManager::instance().readOperationLogs()) {
      const auto at = line.find("】");
      texts.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return texts;
  }

  std::filesystem::path dir_;
  std::shared_ptr<FakeTiming> clock_;
  DialogOverlay overlay_;
};

}  // namespace appcore::components
