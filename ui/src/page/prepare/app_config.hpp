#pragma once

// The UI library's build settings and its start-up chain: the window, the channel handlers, the
// native utilities, the configuration folder, the operation log, the client and the analytics,
// in that order. A failing step ends the chain silently; the root view is shown all the same.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "page/prepare/window_manager.hpp"

namespace appcore::prepare {

enum class EnvironmentType { officialProduct };
// "EnvironmentType.officialProduct".
std::string toString(EnvironmentType type);

struct Environment {
  EnvironmentType type = EnvironmentType::officialProduct;
  std::string appName = "Zyvra";
  // HTTPS origin of the client API; "/kestrom/api" and "/getIpInfo" are appended to it.
  std::string apiOrigin;
  // An extra CA file the back end's certificate may chain to (the stand-in's test CA).
  std::string caFile;
  std::string websocketUrl;  // wss://<api host>/websocket/ws
  std::string webSignInUrl;  // https://<api host>/signin
  // Origin of the connection traces; ZYVRA_TRACE_ORIGIN, else the API origin.
  std::string traceOrigin;
  int logTapCount = 30;
  std::string callbackScheme = "zyvraofficial";
  std::string updateFeedUrl;  // https://<api host>/download/client/linux/appcast.xml

  // The addresses derived from one origin.
  static Environment forOrigin(const std::string& apiOrigin);
  // ZYVRA_API_ORIGIN and ZYVRA_API_CA_FILE of the process, else the build's origin.
  static Environment fromProcess();
};

// The main window's top and bottom safe-area paddings: a framed desktop window has none.
struct Constant {
  static constexpr double windowPaddingTop = 0;
  static constexpr double windowPaddingBottom = 0;
};

class AppConfig : public QObject {
  Q_OBJECT
 public:
  static AppConfig& instance();

  const Environment& environment() const { return environment_; }
  bool isProduct() const { return environment_.type == EnvironmentType::officialProduct; }
  bool isNotProduct() const { return !isProduct(); }

  // The start-up chain; never fails. Emits initFinished when it ends, either way.
  QCoro::Task<void> init(Environment environment, std::shared_ptr<WindowManager> window);
  bool initFinished() const { return finished_; }

  // A fresh instance for tests; the application uses instance().
  AppConfig() = default;

 signals:
  void initDone();

 private:
  QCoro::Task<void> initWindowManager();
  QCoro::Task<void> runSteps();

  Environment environment_;
  std::shared_ptr<WindowManager> window_;
  bool finished_ = false;
};

}  // namespace appcore::prepare
