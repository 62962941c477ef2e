#include "page/prepare/app_config.hpp"

#include <QCoreApplication>
#include <QUrl>
#include <cstdlib>
#include <stdexcept>

#include "components/utils/update_utils.hpp"
#include "config/path_constant.hpp"
#include "global/app_services.hpp"
#include "global/logger_manager.hpp"
#include "network/member_info_api.hpp"
#include "network/net_client.hpp"
#include "network/request/api_classes.hpp"
#include "network/websocket/websocket_utils.hpp"
#include "page/main/main_logic.hpp"
#include "platform/channel/channel_handlers.hpp"
#include "platform/platform_native_utils.hpp"
#include "router/detach.hpp"
#include "tools/analytics/event_utils.hpp"
#include "tools/analytics/firebase_utils.hpp"

#ifndef APPCORE_API_ORIGIN
#define APPCORE_API_ORIGIN "https://api.zyvra.example"
#endif

namespace appcore::prepare {
namespace {
QCoro::Task<void> showAndFocus(std::shared_ptr<WindowManager> window) {
  auto show = window->show();
  co_await std::move(show);
  auto focus = window->focus();
  co_await std::move(focus);
}
}  // namespace

std::string toString(EnvironmentType type) {
  switch (type) {
    case EnvironmentType::officialProduct:
      return "EnvironmentType.officialProduct";
  }
  return "EnvironmentType.unknown";
}

Environment Environment::forOrigin(const std::string& apiOrigin) {
  Environment environment;
  environment.apiOrigin = apiOrigin;
  QUrl origin(QString::fromStdString(apiOrigin));
  const std::string authority =
      origin.authority(QUrl::FullyEncoded).toStdString();  // host and port as given
  environment.websocketUrl = "wss://" + authority + "/websocket/ws";
  environment.webSignInUrl = "https://" + authority + "/signin";
  environment.updateFeedUrl = "https://" + authority + "/download/client/linux/appcast.xml";
  environment.traceOrigin = apiOrigin;
  return environment;
}

Environment Environment::fromProcess() {
  const char* origin = std::getenv("ZYVRA_API_ORIGIN");
  Environment environment = forOrigin(origin && *origin ? origin : APPCORE_API_ORIGIN);
  if (const char* ca = std::getenv("ZYVRA_API_CA_FILE")) environment.caFile = ca;
  if (const char* trace = std::getenv("ZYVRA_TRACE_ORIGIN"); trace && *trace) {
    environment.traceOrigin = trace;
  }
  return environment;
}

AppConfig& AppConfig::instance() {
  static AppConfig* const config = new AppConfig();  // lives for the whole process
  return *config;
}

QCoro::Task<void> AppConfig::init(Environment environment, std::shared_ptr<WindowManager> window) {
  finished_ = false;
  environment_ = std::move(environment);
  window_ = std::move(window);
  try {
    auto steps = runSteps();
    co_await std::move(steps);
  } catch (...) {
    // A failing step ends the chain without a message; the root view is shown regardless.
  }
  finished_ = true;
  emit initDone();
}

namespace {

// The back-end client's settings are fixed for the process: a later start-up (tests) keeps them.
void initNetUrl(const Environment& environment) {
  try {
    network::NetUrl::init({environment.apiOrigin, environment.caFile});
  } catch (const std::logic_error&) {
  }
  try {
    network::CallSettings::init(
        {environment.websocketUrl, environment.webSignInUrl, environment.traceOrigin});
  } catch (const std::logic_error&) {
  }
}

// What the main page and the global reactions call in the back-end client and the analytics.
void installServices() {
  auto& main = page::MainServices::shared();
  main.refreshMemberInfo = [] {
    router::detach(network::MemberInfoApi::instance().refreshMemberInfo());
  };
  main.queryUnread = [] { router::detach(network::WorkTicketApi::instance().queryUnread()); };
  main.sendEvent = [](std::string name) {
    if (name == page::MainLogic::kLaunchEvent) {
      router::detach(tools::analytics::EventUtils::setAppLaunchEvent());
    }
  };
  global::AppServices::instance().setStartAccelerateEvent = [] {
    router::detach(tools::analytics::EventUtils::setStartAccelerateEvent());
  };
}

}  // namespace

QCoro::Task<void> AppConfig::runSteps() {
  if (!QCoreApplication::instance()) throw std::logic_error("no application");
  initNetUrl(environment_);
  utils::UpdateUtils::setFeed(QUrl(QString::fromStdString(environment_.updateFeedUrl)),
                              environment_.caFile);
  auto window = initWindowManager();
  co_await std::move(window);
  platform::ChannelHandlers::init();
  platform::PlatformNativeUtils::init();
  auto folder = platform::PlatformNativeUtils::getConfigDirPath();
  std::string configDir = co_await std::move(folder);
  // No folder would put the user file and the log at the file system's root: the chain ends.
  if (configDir.empty()) throw std::runtime_error("the host named no configuration folder");
  config::PathConstant::init(std::move(configDir));
  auto log = global::LoggerManager::instance().init();
  co_await std::move(log);
  platform::ClientManager::init();
  installServices();
  // Escaped failures of detached tasks go to the operation log.
  router::setUnhandledErrorHandler([](const std::string& what) {
    global::LoggerManager::instance().writeOperationLog("unhandled failure: " + what);
  });
  network::installBackendServices();
  // From here on the analytics error handler takes the escaped failures instead.
  router::detach(tools::analytics::FirebaseUtils::init());
}

QCoro::Task<void> AppConfig::initWindowManager() {
  if (!window_) throw std::runtime_error("no window to drive");
  auto ready = window_->ensureInitialized();
  co_await std::move(ready);
  WindowOptions options;
  options.title = QString::fromStdString(environment_.appName);
  window_->apply(options);
  // Shown and focused in turn; the start-up does not wait for it.
  router::detach(showAndFocus(window_));
}

}  // namespace appcore::prepare
