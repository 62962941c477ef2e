#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppleExtension/alert.hpp"

namespace zyvra::apple_extension::testing_support {

// Records each alert it is asked to run and answers by clicking one of its buttons.
class FakeAlertPresenter : public AlertPresenter {
 public:
  // The index of the button to click, given the alert; the first button by default.
  std::function<std::size_t(const Alert&)> choose = [](const Alert&) { return 0; };

  ModalResponse runModal(const Alert& alert) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(alert);
    threads_.push_back(std::this_thread::get_id());
    if (alert.buttons.empty()) return kModalResponseCancel;
    return kAlertFirstButtonReturn + static_cast<ModalResponse>(choose(alert));
  }

  std::vector<Alert> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // The thread each alert ran on.
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Alert> shown_;
  std::vector<std::thread::id> threads_;
};

}  // namespace zyvra::apple_extension::testing_support
