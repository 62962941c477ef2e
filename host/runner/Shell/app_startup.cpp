#include "Shell/app_startup.hpp"

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <AppDelegate/app_delegate.hpp>
#include <AppDelegate/network_watch.hpp>
#include <AppleExtension/bundle.hpp>
#include <AppleExtensionQt/qt_alert_presenter.hpp>
#include <AppleExtensionQt/qt_clipboard.hpp>
#include <Dispatch/main_queue.hpp>
#include <MainUiWindow/main_ui_window.hpp>
#include <NetworkChangeNotifier/network_change_notifier.hpp>
#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QQuickWidget>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <Shell/connectivity_checker.hpp>
#include <Shell/logind_workspace.hpp>
#include <Shell/public_ip_requester.hpp>
#include <Shell/qt_application.hpp>
#include <Shell/single_instance.hpp>
#include <Shell/termination_signals.hpp>
#include <StatusView/status_view.hpp>
#include <Utils/helper_manager.hpp>
#include <Utils/languages.hpp>
#include <Utils/path_util.hpp>
#include <global/logger_manager.hpp>
#include <internationalization/translation_store.hpp>
#include <iostream>
#include <page/prepare/my_app_prepare.hpp>
#include <page/prepare/route_driver.hpp>
#include <platform/channel_utils.hpp>
#include <screen_kit.hpp>

#include "zyvra_version.hpp"

namespace zyvra::runner {
namespace {

using NotifierSlot =
    std::shared_ptr<std::shared_ptr<network_change_notifier::NetworkChangeNotifier>>;

apple_extension::Bundle zyvraBundle() {
  return apple_extension::Bundle(nlohmann::json{
      {"CFBundleIdentifier", "com.zyvra.zyvra-mac"},
      {"CFBundleName", "Zyvra"},
      {"CFBundleDisplayName", "Zyvra"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleShortVersionString", version::kVersionName},
      {"CFBundleVersion", version::kBuildNumber},
  });
}

// The back end's API origin, shared with the UI library; the build's value unless the
// environment names another (the stand-in back end of the tests).
QUrl apiOrigin() {
  const QByteArray named = qgetenv("ZYVRA_API_ORIGIN");
  return QUrl(QString::fromUtf8(named.isEmpty() ? QByteArray(ZYVRA_API_ORIGIN) : named));
}

// A CA file named in the environment replaces the system's trust (the stand-in's test CA).
std::optional<QSslConfiguration> apiTrust() {
  const QString file = QString::fromLocal8Bit(qgetenv("ZYVRA_API_CA_FILE"));
  if (file.isEmpty()) return std::nullopt;
  const auto certificates = QSslCertificate::fromPath(file);
  if (certificates.isEmpty()) {
    std::cerr << "Zyvra: no certificate in " << file.toStdString() << "\n";
    return std::nullopt;
  }
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(certificates);
  return ssl;
}

// A text of the UI's translation tables in the chosen language, read on the GUI thread that owns
// them; none before the UI library chose its language, or for a key no table holds.
std::optional<std::string> chosenLanguageText(std::string_view key) {
  const auto lookup = [key]() -> std::optional<std::string> {
    const auto& store = appcore::i18n::TranslationStore::instance();
    if (!store.locale()) return std::nullopt;
    std::string text = store.tr(key);
    if (text == key) return std::nullopt;
    return text;
  };
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return lookup();
  std::optional<std::string> text;
  QMetaObject::invokeMethod(app, lookup, Qt::BlockingQueuedConnection, &text);
  return text;
}

QStringList urlArguments(const QStringList& arguments) {
  QStringList urls;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i].contains(QStringLiteral("://"))) urls.append(arguments[i]);
  }
  return urls;
}

void setUpQtApplication() {
  QApplication::setApplicationName(QStringLiteral("Zyvra"));
  QApplication::setApplicationDisplayName(QStringLiteral("Zyvra"));
  QApplication::setDesktopFileName(QStringLiteral("zyvra"));
  QApplication::setQuitOnLastWindowClosed(false);
  // The widgets (the helper-install box, the tray's menu) read the way the chosen language writes,
  // the system's language without a choice; the UI library keeps it so when the choice changes.
  const auto language =
      languages::fromLocaleString(languages::getLocaleString())
          .value_or(languages::fromLocaleString(QLocale::system().name().toStdString())
                        .value_or(Languages::english));
  QApplication::setLayoutDirection(language == Languages::arabic ? Qt::RightToLeft
                                                                 : Qt::LeftToRight);
}

void terminateShared() {
  if (auto shared = apple_extension::Application::shared()) shared->terminate();
}

// The parts of the running application, made in the order they need one another.
class Startup {
 public:
  explicit Startup(QStringList urls) : urls_(std::move(urls)) {}

  void makeApplication() {
    application_ = std::make_shared<QtApplication>([this] {
      if (window_) window_->bringToFront();
    });
    apple_extension::Application::setShared(application_);
  }

  // The channel between the UI library (first end, GUI loop) and the delegate (main queue).
  void makeChannel() {
    std::tie(uiEnd_, hostEnd_) = method_channel::MethodChannel::makePair(
        appcore::platform::ChannelUtils::kChannelName, appcore::platform::ChannelUtils::guiLoop(),
        [](std::function<void()> block) { dispatch::mainQueue()->async(std::move(block)); });
  }

  void makeHelperManager() {
    HelperManager::setSharedPresenters(std::make_shared<apple_extension::QtAlertPresenter>(),
                                       std::make_shared<apple_extension::QtClipboard>());
    HelperManager::setSharedTexts(chosenLanguageText);
    helper_ = HelperManager::shared();
    // The notifier is made by the delegate at its first use; the manager reads it then.
    helper_->setPrimaryInterfaceSource([slot = notifierSlot_]() -> std::optional<std::string> {
      auto notifier = *slot;
      return notifier ? notifier->currentBSDName() : std::nullopt;
    });
  }

  void makeSessionServices() {
    workspace_ = std::make_shared<LogindWorkspace>(QDBusConnection::systemBus(), terminateShared);
    application_->setAboutToQuit([workspace = workspace_] { workspace->releaseInhibitor(); });
    ipInfo_ = std::make_shared<QtPublicIpRequester>(apiOrigin(), apiTrust());
  }

  void makeWindow() {
    MainUiWindow::Options options;
    options.beforeLoad = [uiEnd = uiEnd_, this](QQuickWidget& view) {
      appcore::platform::ChannelUtils::setChannel(uiEnd);
      // The kit's pictures and back key; Qt 6.4 never calls the kit singleton's create() for them.
      appcore::components::installScreenKit(*view.engine());
      // The UI library's start-up chain; its root view waits for it.
      auto environment =
          appcore::prepare::Environment::forOrigin(apiOrigin().toString().toStdString());
      environment.caFile = qEnvironmentVariable("ZYVRA_API_CA_FILE").toStdString();
      appcore::prepare::startUp(
          std::move(environment),
          std::make_shared<appcore::prepare::WidgetWindowManager>(window_, &view));
      appcore::prepare::RouteDriver::startFromEnvironment(view);
    };
    ownedWindow_ = std::make_unique<MainUiWindow>(std::move(options));
    window_ = ownedWindow_.get();
  }

  void makeDelegate() {
    AppDelegateParts parts;
    parts.helperManager = helper_;
    parts.makeStatusView = [] { return StatusView::make(); };
    parts.mainUiWindow = std::shared_ptr<MainWindow>(std::shared_ptr<void>(), window_);
    parts.reachability = std::make_shared<PathReachabilityMonitor>();
    parts.workspace = workspace_;
    parts.ipInfo = ipInfo_;
    parts.connectivity = std::make_shared<KitConnectivityChecker>();
    parts.makeNetworkChangeNotifier = [slot = notifierSlot_](NetworkChangeSourceOptions options) {
      auto source = makeNetworkChangeNotifier(std::move(options));
      if (auto* concrete = dynamic_cast<NotifierNetworkChangeSource*>(source.get())) {
        *slot = concrete->notifier();
      }
      return source;
    };
    parts.networkNames = systemNetworkNames();
    parts.methodChannel = hostEnd_;
    delegate_ = AppDelegate::make(std::move(parts));
    application_->setDelegate(delegate_);
  }

  void showWindow() {
    window_->awakeFromNib();
    window_->show();
  }

  // Later starts hand their URLs and reopen requests to this instance; the URLs of this start
  // follow once the loop runs.
  void listen(SingleInstance& instance) {
    instance.listen({.reopen =
                         [delegate = delegate_] {
                           if (auto shared = apple_extension::Application::shared()) {
                             delegate->applicationShouldHandleReopen(*shared, true);
                           }
                         },
                     .url = [window = window_](const QString& url) { window->receiveUrl(url); }});
    QTimer::singleShot(0, window_, [window = window_, urls = urls_] {
      for (const QString& url : urls) window->receiveUrl(url);
    });
  }

  void finishLaunching() { delegate_->applicationDidFinishLaunching(); }

 private:
  // In the order the parts were made, so that they end in the reverse one.
  QStringList urls_;
  MainUiWindow* window_ = nullptr;
  std::shared_ptr<QtApplication> application_;
  std::shared_ptr<method_channel::MethodChannel> uiEnd_;
  std::shared_ptr<method_channel::MethodChannel> hostEnd_;
  std::shared_ptr<HelperManager> helper_;
  NotifierSlot notifierSlot_ = std::make_shared<NotifierSlot::element_type>();
  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<LogindWorkspace> workspace_;
  std::shared_ptr<QtPublicIpRequester> ipInfo_;
  std::unique_ptr<MainUiWindow> ownedWindow_;
};

}  // namespace

int runApplication(int argc, char** argv) {
  apple_extension::Bundle::setMain(zyvraBundle());
  // The embedded sign-in page ("/login") needs the web engine set up before the application.
  QtWebEngineQuick::initialize();
  QApplication app(argc, argv);
  setUpQtApplication();

  SingleInstance instance;
  const QStringList urls = urlArguments(QApplication::arguments());
  if (instance.handOver(urls)) return 0;
  Startup startup(urls);

  bindMainQueueToQt();
  startup.makeApplication();
  startup.makeChannel();
  startup.makeHelperManager();
  startup.makeSessionServices();
  startup.makeWindow();
  startup.makeDelegate();
  TerminationSignals quitSignals([](int) { terminateShared(); });
  startup.showWindow();
  startup.listen(instance);
  startup.finishLaunching();

  const int code = QApplication::exec();
  dispatch::mainQueue()->unbind();
  return code;
}

}  // namespace zyvra::runner
