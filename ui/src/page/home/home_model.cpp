/*
 * Gives the home view its texts, colours and button behaviour from GlobalState and passes its taps
 * on. Unless the caller supplies connect actions, the model creates a HomeLogic and points its
 * service functions at it. State changes come back as signals from GlobalState, after which the
 * view reads the getters again; the model keeps no copy of the state. Opening the location list is
 * awaited, and a result of true leads to HomeLogic::switchConnectType().
 */
#include "page/home/home_model.hpp"

#include <iostream>
#include <stdexcept>

#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "network/net_client.hpp"
#include "page/home/home_logic.hpp"
#include "router/detach.hpp"
#include "router/router.hpp"

namespace appcore::page {
namespace {

const QColor kGreyTop(0xAA, 0xAA, 0xAA);
const QColor kGreyBottom(0x88, 0x88, 0x88);
// The fourth number is the alpha: 144 of 255, about 56 % opaque, so what lies behind shows
// through.
const QColor kOrange(0xED, 0xA1, 0x51, 144);
const QColor kGreen(0x2B, 0xA2, 0x45, 144);

bool signedOut() {
  auto& state = global::GlobalState::instance();
  // A sign state not yet set counts as signed out, so a tap before it is known leads to the
  // sign-in.
  return !state.signState.hasValue() || state.isSignOut();
}

// The connect flow needs the back end's settings; a window without them (a test of the frame)
// gets a home tab whose taps do nothing.
bool backEndConfigured() {
  try {
    network::NetUrl::settings();
    return true;
  } catch (const std::logic_error&) {
    std::clog << "no back end configured: the home tab has no connect controller\n";
    return false;
  }
}

const std::optional<entities::DropOffPointsResponseArray>& selected() {
  // A reference into the global state: read it at once, as a later location change alters what it
  // refers to.
  return global::GlobalState::instance().selectedLocation.value();
}

}  // namespace

HomeViewServices HomeViewServices::standard() {
  HomeViewServices services;
  services.writeOperationLog = [](std::string_view text) {
    auto& logger = global::LoggerManager::instance();
    // Without a folder the logger has no file to write to, so the line goes to the error stream
    // instead.
    if (logger.dirPath().empty()) {
      std::clog << "operation log not open yet, a line was lost: " << text << "\n";
      return;
    }
    logger.writeOperationLog(text);
  };
  services.toLogin = HomeServices::defaults().toLogin;
  services.toLoginNative = [] {
    if (auto* router = router::Router::current()) router->toNamed(QStringLiteral("/signIn"));
  };
  services.openLocationList = []() -> QCoro::Task<QVariant> {
    auto* router = router::Router::current();
    // Without a router the result is an invalid QVariant, which onClickLocation() treats like a
    // list closed without a choice.
    if (!router) co_return QVariant();
    auto pushed = router->push(QStringLiteral("/locationList"));
    co_return co_await std::move(pushed);
  };
  return services;
}

HomeViewServices& HomeViewServices::shared() {
  // Callers may change this instance, but a model copies it when constructed, so a change reaches
  // only models made later.
  static HomeViewServices services = standard();
  return services;
}

ButtonLook ButtonLook::forState(int connectState) {
  using global::ConnectState;
  // Reloading looks like connecting, and disconnecting like connected. An unknown code falls to
  // the grey connect button.
  switch (connectState) {
    case ConnectState::connecting:
    case ConnectState::reloading:
      return {ButtonKind::connecting, kOrange, kOrange, "connecting", kGreyTop, 14, 58, false};
    case ConnectState::connected:
    case ConnectState::disconnecting:
      return {ButtonKind::connected, kGreen, kGreen, "connected", kGreen, 12, 58, true};
    default:
      return {ButtonKind::unConnect, kGreyTop, kGreyBottom, "connect", kGreyTop, 14, 54, true};
  }
}

// A problem counts only in the state it belongs to: a relay problem while connected, the other
// three while unconnected. A stopped core while connected still gives "homeConnected", and
// connecting gives "homeUnconnected" whatever the problem.
std::string_view stateLineKey(int connectState, std::string_view tunnelProblem) {
  if (connectState == global::ConnectState::connected) {
    return tunnelProblem == global::kRelayUnreachable ? "homeRelayUnreachable" : "homeConnected";
  }
  if (connectState == global::ConnectState::unconnected) {
    if (tunnelProblem == global::kCoreStopped) return "homeCoreStopped";
    if (tunnelProblem == global::kHelperStopped) return "homeHelperStopped";
    if (tunnelProblem == global::kDnsNotRestored) return "homeDnsNotRestored";
  }
  return "homeUnconnected";
}

void CircleMask::setDiameter(qreal diameter) {
  // Differences within rounding error are dropped, so no change signal goes out for them.
  if (qFuzzyCompare(diameter_, diameter)) return;
  diameter_ = diameter;
  emit diameterChanged();
}

// The circle fills its square, with its centre at (radius, radius), and the rim counts as inside.
// For diameter 100, point (50, 0) gives 2500 <= 2500 and is in; corner point (10, 10) gives 1600 +
// 1600 = 3200 and is out.
bool CircleMask::contains(const QPointF& point) const {
  const qreal radius = diameter_ / 2;
  const qreal dx = point.x() - radius;
  const qreal dy = point.y() - radius;
  return dx * dx + dy * dy <= radius * radius;
}

HomeModel::HomeModel(QObject* parent) : HomeModel(HomeViewServices::shared(), parent) {}

HomeModel::HomeModel(HomeViewServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  // One supplied action is enough to keep the controller from being made, so a caller that passes
  // its own should pass all it needs. The settings are checked last, and only when a controller is
  // wanted.
  if (!services_.clickConnect && !services_.stopConnect && !services_.switchConnectType &&
      backEndConfigured()) {
    logic_ = std::make_unique<HomeLogic>();
    logic_->onInit();
    HomeLogic* logic = logic_.get();
    // These go into the model's own copy of the services, so the shared ones stay empty and the
    // next model makes its own controller. The raw pointer is good as long as logic_ lives, so the
    // functions must not be handed to anything that outlives the model.
    services_.clickConnect = [logic] { logic->clickConnect(); };
    services_.stopConnect = [logic] { logic->tapStop(); };
    services_.switchConnectType = [logic] { logic->switchConnectType(); };
  }
  auto& state = global::GlobalState::instance();
  connect(&state, &global::GlobalState::connectStateChanged, this, &HomeModel::connectStateChanged);
  // The state line depends on both the connect state and the tunnel problem, so either change
  // announces it; the hint likewise follows two values.
  connect(&state, &global::GlobalState::connectStateChanged, this, &HomeModel::stateLineChanged);
  connect(&state, &global::GlobalState::tunnelProblemChanged, this, &HomeModel::stateLineChanged);
  connect(&state, &global::GlobalState::signStateChanged, this, &HomeModel::hintVisibleChanged);
  connect(&state, &global::GlobalState::webSignInRunningChanged, this,
          &HomeModel::hintVisibleChanged);
  connect(&state, &global::GlobalState::selectedLocationChanged, this, &HomeModel::locationChanged);
}

HomeModel::~HomeModel() {
  // Takes the controller's listeners off the global state before members are destroyed.
  if (logic_) logic_->onClose();
}

void HomeModel::ready() {
  // Nothing to do when the actions were supplied or no back end is configured.
  if (logic_) logic_->onReady();
}

QString HomeModel::stateLine() const {
  const auto& state = global::GlobalState::instance();
  return QString::fromLatin1(stateLineKey(state.connectStateCode(), state.tunnelProblem.value()));
}

int HomeModel::connectState() const { return global::GlobalState::instance().connectStateCode(); }

QString HomeModel::buttonKind() const {
  switch (look().kind) {
    case ButtonKind::connecting:
      return QStringLiteral("connecting");
    case ButtonKind::connected:
      return QStringLiteral("connected");
    case ButtonKind::unConnect:
      break;
  }
  return QStringLiteral("unConnect");
}

bool HomeModel::hintVisible() const {
  // Shown while a web sign-in is running and the user is not signed in yet; it goes away when
  // either ends.
  return signedOut() && global::GlobalState::instance().webSignInRunning.value();
}

// No selected location stands for smart mode, in which country() and iconUrl() are empty.
bool HomeModel::smartMode() const { return !selected().has_value(); }

QString HomeModel::country() const {
  const auto& location = selected();
  if (!location) return {};
  // A location without a country gets kUnknownCountry, so an empty text means smart mode and not
  // missing data, unless the back end sent an empty name.
  return QString::fromStdString(location->country.value_or(std::string(kUnknownCountry)));
}

QString HomeModel::iconUrl() const {
  const auto& location = selected();
  return location ? QString::fromStdString(location->iconUrl.value_or("")) : QString();
}

bool HomeModel::iconOutlined() const {
  const auto& location = selected();
  return location && location->routerName.value_or("") != kPlainIconRouter;
}

void HomeModel::log(std::string_view text) const {
  if (services_.writeOperationLog) services_.writeOperationLog(text);
}

void HomeModel::tapButton() {
  // Taken once, so that the tap check and the choice of action rest on the same state.
  const ButtonLook current = look();
  if (!current.tappable) return;
  const auto& action =
      current.kind == ButtonKind::connected ? services_.stopConnect : services_.clickConnect;
  if (action) action();
}

void HomeModel::clickLocation() { router::detach(onClickLocation()); }

void HomeModel::clickHint() {
  // Visibility is checked again here, as the sign-in may have ended between drawing and the tap.
  if (hintVisible() && services_.toLoginNative) services_.toLoginNative();
}

QCoro::Task<void> HomeModel::onClickLocation() {
  log("_clickLocation trigger");
  if (signedOut()) {
    if (services_.toLogin) services_.toLogin();
    co_return;
  }
  // Refused before the list opens, because a location chosen during a connect could not be
  // applied: switchConnectType() handles just the connected and unconnected states.
  if (global::GlobalState::instance().isConnecting()) {
    log("_clickLocation return for isConnecting already");
    co_return;
  }
  QVariant result;
  if (services_.openLocationList) {
    auto closed = router::owned(this, services_.openLocationList());
    result = co_await std::move(closed);
  }
  // The type is checked as well because QVariant::toBool() also turns a non-zero number or a text
  // such as "true" into true. A list closed without a choice ends in the log line below.
  if (result.typeId() == QMetaType::Bool && result.toBool()) {
    if (services_.switchConnectType) services_.switchConnectType();
    co_return;
  }
  log("_clickLocation return for Get connectType is null");
}

}  // namespace appcore::page
