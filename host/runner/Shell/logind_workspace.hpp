#pragma once

#include <AppDelegate/shell_services.hpp>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <functional>
#include <map>
#include <vector>

namespace zyvra::runner {

// Sleep, wake and power-off from logind: PrepareForSleep(true/false) and PrepareForShutdown(true).
// While running it holds a delay inhibitor for shut-down, so the quit sequence can stop the tunnel
// before the session ends; the inhibitor goes when the application quits.
class LogindWorkspace : public QObject, public WorkspaceNotifications {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.login1";
  static constexpr const char* kPath = "/org/freedesktop/login1";
  static constexpr const char* kInterface = "org.freedesktop.login1.Manager";
  static constexpr int kCallTimeoutMs = 2000;

  // `shutdown` is the termination request made after the power-off observers ran. The bus is
  // watched from the first observer on (after the logger is set); without logind on it nothing
  // is ever announced, and one record says so.
  explicit LogindWorkspace(QDBusConnection bus, std::function<void()> shutdown = {},
                           QObject* parent = nullptr);

  void addObserver(Event event, std::function<void()> handler) override;
  bool isWatching() const { return watching_; }
  bool holdsInhibitor() const { return inhibitor_.isValid(); }
  void releaseInhibitor();

 private slots:
  void prepareForSleep(bool start);
  void prepareForShutdown(bool start);

 private:
  void start();
  void takeInhibitor();
  void notify(Event event);

  QDBusConnection bus_;
  std::function<void()> shutdown_;
  bool started_ = false;
  bool watching_ = false;
  QDBusUnixFileDescriptor inhibitor_;
  std::map<Event, std::vector<std::function<void()>>> observers_;
};

}  // namespace zyvra::runner
