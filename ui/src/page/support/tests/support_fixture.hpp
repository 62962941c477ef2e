/*
 * Swaps the process-wide SupportServices for recorders while a test runs and puts the saved set
 * back afterwards. A ticket or report call is turned into one line of text and passed to the
 * inherited next(), whose result becomes the answer. Other effects, such as confirm dialogs,
 * clipboard text and cleared logs, end up in members that the tests read, and some members can be
 * set beforehand to steer the services. The lambdas hold the fixture's address and must not run
 * after it is gone.
 */
#pragma once

// The account screens' recorders plus recording support services: ticket and report calls
// answer from the same script, zips are real files of this test, the wall clock is fixed.

#include <chrono>
#include <fstream>

#include "account_fixture.hpp"
#include "page/support/support_services.hpp"

namespace appcore::page::testing {

// Puts a space before each file name so that the result can be appended directly: "/tmp/a.png"
// gives " a.png", and no paths give an empty string.
inline std::string joined(const Paths& paths) {
  std::string text;
  for (const auto& path : paths) text += " " + path.filename().string();
  return text;
}

class SupportFixture : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    savedSupport_ = SupportServices::shared();
    SupportServices::shared() = supportServices();
  }
  void TearDown() override {
    SupportServices::shared() = savedSupport_;
    AccountFixture::TearDown();
  }

  // Assigns every function member, because calling an empty std::function throws; a service added
  // to the struct needs a recorder here as well.
  SupportServices supportServices() {
    SupportServices s;
    // The coroutine reaches the fixture through the closure, so the closure must outlive it. Each
    // service therefore keeps its own copy of this lambda.
    auto call = [this](std::string text) -> ApiCall { co_return next(text); };
    s.queryList = [call] { return call("queryList"); };
    s.create = [this, call](std::string text, std::string email, std::filesystem::path zip,
                            Paths images, std::int64_t consume) {
      // Has to be noted during the call, because the zip is expected to be gone once the
      // submission ends.
      zipSeen = std::filesystem::exists(zip);
      return call("create [" + text + "] " + email + " " + zip.filename().string() + " " +
                  std::to_string(consume) + joined(images));
    };
    s.reply = [call](std::string content, std::int64_t id, Paths images) {
      return call("reply [" + content + "] " + std::to_string(id) + joined(images));
    };
    s.queryDesc = [call](std::int64_t id) { return call("queryDesc " + std::to_string(id)); };
    s.close = [call](std::int64_t id) { return call("close " + std::to_string(id)); };
    s.feedback = [call](std::string email, std::string content, std::string tag) {
      return call("feedback " + email + " [" + content + "] " + tag);
    };
    s.reportLogs = [call](std::string name) { return call("reportLogs " + name); };
    // Writes a real file, then moves the test clock by zipMs, so a caller that times the zip by
    // that clock measures exactly 7 ms by default.
    s.getLogsZip = [this](std::string name) -> QCoro::Task<std::filesystem::path> {
      const auto path = folder_ / name;
      std::ofstream(path) << "zip";
      zips.push_back(path);
      clock_->advance(std::chrono::milliseconds(zipMs));
      co_return path;
    };
    s.reportTicketFailure = [this](NetResponse answer) {
      reports.push_back("ticket_submit_failed " + answer.msg.value_or(""));
    };
    s.dismissTagged = [this](std::string tag) -> QCoro::Task<void> {
      ++loadingDismissed;
      ui.push_back("dismiss " + tag);
      co_return;
    };
    // Keeps the callback without running it; a test presses the button by calling confirm(). A
    // later dialog replaces the callback.
    s.showConfirm = [this](QString content, std::function<void()> onConfirm) {
      dialogs.push_back(content.toStdString());
      confirm = std::move(onConfirm);
    };
    s.readOperationLogs = [this] { return logLines; };
    s.clearOperationLogs = [this] {
      logLines.clear();
      ++clears;
    };
    s.versionName = [this] { return versionName; };
    s.versionCode = [this] {
      // std::stoi alone would read "105x" as 105, so anything but digits is refused first. An
      // empty string, "-5" and "1a" all throw.
      if (buildNumber.empty() || buildNumber.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("build number");
      return std::stoi(buildNumber);
    };
    s.checkVersion = [this] { ++updateChecks; };
    s.setClipboard = [this](QString text) { clipboard = text.toStdString(); };
    s.wallClock = [this] { return wallNow; };
    // A missing user record and a record without an e-mail both give an empty string.
    s.userEmail = [this] {
      const auto& record = config::UserUtils::userModule().value();
      return record ? record->email.value_or("") : std::string();
    };
    s.supportEmail = "help@example.org";
    s.downloadHost = [] { return std::string("https://dl.example.org"); };
    s.logTapCount = 30;
    return s;
  }

  SupportServices savedSupport_;

 public:
  std::vector<std::string> logLines, reports;
  std::vector<std::filesystem::path> zips;
  std::function<void()> confirm;
  std::string clipboard, versionName = "1.2.3", buildNumber = "105";
  // Taken once when the fixture is built; advancing clock_ does not move it.
  std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::now();
  int clears = 0, updateChecks = 0, zipMs = 7;
  bool zipSeen = false;
};

}  // namespace appcore::page::testing
