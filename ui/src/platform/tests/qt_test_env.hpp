#pragma once

// A QApplication under the offscreen platform with HOME and the XDG folders in a temporary
// folder of this process, for the UI library's tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace appcore::testing {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("appcore-ui-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* name : {"home", "config", "data", "cache", "runtime"}) {
      std::filesystem::create_directories(root_ / name);
    }
    ::chmod((root_ / "runtime").c_str(), 0700);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "appcore-tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(root_);
  }
  static const std::filesystem::path& root() { return root_; }

 private:
  static inline std::filesystem::path root_;
  std::unique_ptr<QApplication> app_;
};

// What Qt warns of (anything above debug and info) while started, so that a screen test can fail
// on any QML warning.
class QtWarnings {
 public:
  void start() {
    lines().clear();
    previous_ = qInstallMessageHandler(record);
  }
  void stop() { qInstallMessageHandler(previous_); }
  void expectNone() const { EXPECT_TRUE(lines().empty()) << lines().front(); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> warnings;
    return warnings;
  }

 private:
  static void record(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) lines().push_back(message.toStdString());
  }

  QtMessageHandler previous_ = nullptr;
};

template <class T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<std::expected<T, std::string>>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      *out = std::expected<T, std::string>();
    } else {
      T value = co_await std::move(task);
      *out = std::move(value);
    }
  } catch (const std::exception& error) {
    *out = std::unexpected(std::string(error.what()));
  }
}

// Runs the GUI loop until the task ends, at most ten seconds: its value or its error's text.
template <class T>
std::expected<T, std::string> attempt(QCoro::Task<T> task) {
  std::optional<std::expected<T, std::string>> out;
  auto running = settle(std::move(task), &out);
  QElapsedTimer clock;
  clock.start();
  while (!out && clock.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  if (!out) return std::unexpected(std::string("the task did not end within ten seconds"));
  return std::move(*out);
}

// The task's value; a failure of the test when it raised.
template <class T>
T await(QCoro::Task<T> task) {
  auto result = attempt(std::move(task));
  if (!result) {
    ADD_FAILURE() << result.error();
    return T{};
  }
  return std::move(*result);
}

}  // namespace appcore::testing
