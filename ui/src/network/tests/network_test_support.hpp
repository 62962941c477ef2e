#pragma once

// The stand-in back end for a whole test program (one per process, started after the Qt
// application), NetUrl pointed at it, the operation log and the configuration folder in the
// process's temporary folder, and readers of what the client left behind.

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "backend_peer.hpp"
#include "config/path_constant.hpp"
#include "config/user_utils.hpp"
#include "fake_native.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "network/net_client.hpp"
#include "network/screen_services.hpp"
#include "platform/device_utils.hpp"
#include "qt_test_env.hpp"
#include "tools/analytics/event_utils.hpp"
#include "tools/analytics/firebase_utils.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::testing {

class BackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    backend_ = std::make_unique<BackendPeer>();
    network::NetUrl::init({backend_->origin(), backend_->caFile().string()});
    configDir_ = QtEnvironment::root() / "config" / "zyvra";
    std::filesystem::create_directories(configDir_);
    config::PathConstant::init(configDir_.string());
    global::LoggerManager::instance().initWithConfigDir(configDir_.string());
    native_ = std::make_shared<FakeNative>();
    platform::PlatformNativeUtils::init(native_);
    ::setenv("XDG_STATE_HOME", (QtEnvironment::root() / "state").c_str(), 1);
  }
  void TearDown() override { backend_.reset(); }

  static BackendPeer& backend() { return *backend_; }
  static FakeNative& native() { return *native_; }
  static const std::filesystem::path& configDir() { return configDir_; }

 private:
  static inline std::unique_ptr<BackendPeer> backend_;
  static inline std::shared_ptr<FakeNative> native_;
  static inline std::filesystem::path configDir_;
};

// One Qt application and one stand-in back end for every test of the program, in that order.
inline ::testing::Environment* const kNetworkTestEnvironments[] = {
    ::testing::AddGlobalTestEnvironment(new QtEnvironment),
    ::testing::AddGlobalTestEnvironment(new BackendEnvironment)};

// The plain texts of the encrypted segments of the operation log, oldest first.
inline std::vector<std::string> decryptedDumps() {
  std::vector<std::string> dumps;
  static const std::regex segment("##Begin##([A-Za-z0-9+/=]+)##End##");
  for (const auto& line : global::LoggerManager::instance().readOperationLogs()) {
    std::smatch match;
    if (std::regex_search(line, match, segment)) {
      dumps.push_back(tools::EncryptUtils::aesDecrypt(match[1].str()));
    }
  }
  return dumps;
}

inline std::vector<nlohmann::ordered_json> readEvents(const std::string& name = {}) {
  std::vector<nlohmann::ordered_json> events;
  std::ifstream in(tools::analytics::FirebaseUtils::eventsFile());
  for (std::string line; std::getline(in, line);) {
    auto event = nlohmann::ordered_json::parse(line);
    if (name.empty() || event["name"] == name) events.push_back(std::move(event));
  }
  return events;
}

// A test's fresh start: no scripts or records, no events or log lines, nobody signed in (state
// signIn so that a sign-out is heard), the stand-in screens.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend().unscript();
    backend().clearRecords();
    std::error_code ignored;
    std::filesystem::remove(tools::analytics::FirebaseUtils::eventsFile(), ignored);
    global::LoggerManager::instance().clearOperationLogs();
    network::ScreenServices::reset();
    config::UserUtils::userModule() = std::nullopt;
    global::GlobalState::instance().signState = global::SignState::signIn();
    std::ofstream(config::PathConstant::kestromIDFilePath()) << "device-1";
    signOuts_ = 0;
    listener_ =
        global::GlobalState::instance().signState.listen([this](const global::SignState& s) {
          if (s == global::SignState::signOut()) ++signOuts_;
        });
  }
  void TearDown() override { global::GlobalState::instance().signState.removeListener(listener_); }

  static BackendPeer& backend() { return BackendEnvironment::backend(); }
  static std::string api(const std::string& path) { return backend().origin() + path; }
  // Lets unawaited tasks (the events) finish.
  static void settleEvents() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  static void signIn(const std::string& token, const std::string& email = "ada@example.test") {
    entities::UserInfoResponseData user;
    user.email = email;
    user.token = token;
    config::UserUtils::userModule() = user;
  }

  int signOuts_ = 0;
  tools::Observable<global::SignState>::ListenerId listener_ = 0;
};

}  // namespace appcore::testing
