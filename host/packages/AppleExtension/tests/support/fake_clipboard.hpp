#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "AppleExtension/alert.hpp"

namespace zyvra::apple_extension::testing_support {

// Keeps the text in memory and counts how often it was cleared.
class FakeClipboard : public Clipboard {
 public:
  void clearContents() override {
    std::lock_guard lock(mutex_);
    text_.reset();
    ++clears;
  }
  void setString(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ = std::string(text);
  }
  std::optional<std::string> string() const override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::atomic<int> clears{0};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace zyvra::apple_extension::testing_support
