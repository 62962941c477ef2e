#pragma once

// The back-end call tests' fixture: the stand-in back end of the network tests, the
// preferences, a host stand-in that also names the device and its interfaces, a fake clock, and
// a driver that runs a task while moving that clock.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <expected>
#include <fstream>
#include <optional>
#include <vector>

#include "components/utils/device_info.hpp"
#include "config/local_storage.hpp"
#include "network/request/api_classes.hpp"
#include "network_test_support.hpp"
#include "router/scheduler.hpp"

namespace appcore::testing {

class CallsNative : public FakeNative {
 public:
  std::vector<std::string> interfaces = {"eth0", "tun0"};
  bool failInterfaces = false;

  QCoro::Task<std::optional<std::string>> getDeviceName() override { co_return "Ada's desk"; }
  QCoro::Task<std::vector<std::string>> getNetworkInterfaceList() override {
    if (failInterfaces) throw std::runtime_error("networkInterfaceList: no handler");
    co_return interfaces;
  }
  QCoro::Task<void> prepareDiagnosticReports() override { co_return; }
};

class StorageEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { config::LocalStorage::init(); }
};

class CallsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    native_ = std::make_shared<CallsNative>();
    platform::PlatformNativeUtils::init(native_);
    platform::DeviceUtils::resetCaches();
    utils::DeviceUtils::resetCaches();
    const auto brand = BackendEnvironment::configDir() / "brand.txt";
    std::ofstream(brand) << "Acme\n";
    utils::DeviceUtils::setBrandFile(brand);
    config::LocalStorage::remove(config::StorageKeys::ipInfo);
    clock_ = std::make_shared<router::FakeScheduler>();
    router::Scheduler::setCurrent(clock_);
    network::ApiTimeouts::setScale(1.0);
  }
  void TearDown() override {
    // Reports started without waiting end here, not in the next test's records.
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    router::Scheduler::setCurrent(nullptr);
    BackendTest::TearDown();
  }

  static std::string origin(const char* portKey) {
    return "https://127.0.0.1:" + std::to_string(backend().ready().at(portKey).get<int>());
  }
  static const std::vector<std::string>& toasts() {
    return network::ScreenServices::recordedToasts();
  }

  // Runs the task to its end (15 s at most), moving the fake clock in 5 ms steps whenever a
  // timer waits; each wait's length is added to `waits`.
  template <class T>
  T drive(QCoro::Task<T> task, std::vector<std::chrono::milliseconds>* waits = nullptr) {
    std::optional<std::expected<T, std::string>> out;
    auto running = settle(std::move(task), &out);
    QElapsedTimer elapsed;
    elapsed.start();
    std::optional<router::Scheduler::TimePoint> since;
    while (!out && elapsed.elapsed() < 15'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (clock_->pending() == 0) continue;
      if (!since) since = clock_->now();
      clock_->advance(std::chrono::milliseconds(5));
      if (clock_->pending() == 0) {
        if (waits) {
          waits->push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - *since));
        }
        since.reset();
      }
    }
    if (!out || !*out) {
      ADD_FAILURE() << (out ? out->error() : "the task did not end");
      return T{};
    }
    return std::move(**out);
  }

  std::shared_ptr<CallsNative> native_;
  std::shared_ptr<router::FakeScheduler> clock_;
};

inline void run(QCoro::Task<void> task) {
  auto result = attempt(std::move(task));
  if (!result) ADD_FAILURE() << result.error();
}

inline std::string header(const nlohmann::json& record, const std::string& name) {
  for (const auto& pair : record.at("headers")) {
    std::string key = pair[0];
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) return pair[1];
  }
  return "<absent>";
}

}  // namespace appcore::testing
