/*
 * Translates logind's D-Bus signals into sleep, wake and power-off events. The first addObserver
 * subscribes to both signals and asks for a delay inhibitor; a signal then arrives in a slot,
 * which runs the handlers stored for its event in the order they were added. On a shut-down the
 * observers run before the termination request, and the inhibitor stays held until
 * releaseInhibitor, so logind waits for the quit up to its own time limit.
 */
#include "Shell/logind_workspace.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <Utils/routine_log.hpp>

namespace zyvra::runner {
namespace {

constexpr std::string_view kFileName = "LogindWorkspace";
using logger_kit::Level;

}  // namespace

LogindWorkspace::LogindWorkspace(QDBusConnection bus, std::function<void()> shutdown,
                                 QObject* parent)
    : QObject(parent), bus_(std::move(bus)), shutdown_(std::move(shutdown)) {}

void LogindWorkspace::start() {
  if (started_) return;
  // Set before the bus is looked at, so a missing logind is logged once and later observers do not
  // look again.
  started_ = true;
  const bool present = bus_.isConnected() && bus_.interface() &&
                       bus_.interface()->isServiceRegistered(QString::fromLatin1(kService));
  if (!present) {
    logRoutine(Level::info, kFileName, "start()",
               "WorkspaceNotification: logind is not available, no sleep, wake or power-off "
               "events");
    return;
  }
  const QString service = QString::fromLatin1(kService);
  const QString path = QString::fromLatin1(kPath);
  const QString interface = QString::fromLatin1(kInterface);
  watching_ = bus_.connect(service, path, interface, QStringLiteral("PrepareForSleep"), this,
                           SLOT(prepareForSleep(bool)));
  // The connect stands left of the && so that it is made even when the sleep signal failed;
  // watching_ needs both.
  watching_ = bus_.connect(service, path, interface, QStringLiteral("PrepareForShutdown"), this,
                           SLOT(prepareForShutdown(bool))) &&
              watching_;
  takeInhibitor();
}

void LogindWorkspace::addObserver(Event event, std::function<void()> handler) {
  start();
  if (handler) observers_[event].push_back(std::move(handler));
}

void LogindWorkspace::takeInhibitor() {
  if (inhibitor_.isValid()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                     QString::fromLatin1(kInterface), QStringLiteral("Inhibit"));
  call << QStringLiteral("shutdown") << QStringLiteral("Zyvra")
       << QStringLiteral("Disconnecting before power-off") << QStringLiteral("delay");
  const QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid()) {
    logRoutine(
        Level::error, kFileName, "takeInhibitor()",
        "WorkspaceNotification: no shut-down inhibitor: " + reply.error().message().toStdString());
    return;
  }
  // logind counts the inhibitor as held while a copy of this descriptor stays open.
  inhibitor_ = reply.value();
}

// Dropping the descriptor closes this object's copy, which tells logind that the delay is over.
void LogindWorkspace::releaseInhibitor() { inhibitor_ = QDBusUnixFileDescriptor(); }

void LogindWorkspace::notify(Event event) {
  auto found = observers_.find(event);
  if (found == observers_.end()) return;
  for (const auto& handler : found->second) handler();
}

void LogindWorkspace::prepareForSleep(bool start) {
  notify(start ? Event::willSleep : Event::didWake);
}

void LogindWorkspace::prepareForShutdown(bool start) {
  if (!start) {
    // The shut-down was called off: be ready for the next one.
    takeInhibitor();
    return;
  }
  notify(Event::willPowerOff);
  if (shutdown_) shutdown_();
}

}  // namespace zyvra::runner
