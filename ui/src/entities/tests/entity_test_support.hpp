#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entities/json_convert.hpp"

namespace appcore::entities::testing {

// Collects the debug lines of failed conversions while a test runs.
class DebugLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = setDebugSink([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override { setDebugSink(std::move(previous_)); }

  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
  DebugSink previous_;
};

inline Json parse(std::string_view text) { return Json::parse(text); }

}  // namespace appcore::entities::testing
