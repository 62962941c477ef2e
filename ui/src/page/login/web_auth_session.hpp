#pragma once

// The browser sign-in: the page opens in the system's browser, and the first callback URL the
// host hands over while the session waits completes it. A callback that arrives while nothing
// waits is dropped, or any page or program could sign the client into an account of its own.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>

#include "page/main/window_services.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {

class WebAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebAuthSession : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kCanceled = "User canceled login";
  // The user may take a while in the browser, but not forever.
  static constexpr std::chrono::minutes kTimeout{15};

  using Opener = std::function<bool(const QUrl& url)>;
  using Log = std::function<void(const std::string& text)>;

  // QDesktopServices::openUrl when `opener` is empty.
  explicit WebAuthSession(Opener opener = {}, Log log = {}, QObject* parent = nullptr);
  ~WebAuthSession() override;

  // The process's session, or the one a test installed.
  static WebAuthSession& instance();
  static void setInstance(WebAuthSession* session);

  // Opens `page`; ends with the full callback URL. Raises WebAuthError: kCanceled when a later
  // start ends this one, another text when the browser does not open or no callback comes in
  // time.
  QCoro::Task<QString> start(QUrl page, QString scheme);
  // A URL handed over by the host; true when it completed the waiting session.
  bool deliver(const QString& url);
  bool waiting() const { return static_cast<bool>(slot_); }
  // Takes the URLs the window receives (once per window).
  void follow(page::WindowServices* window);

  // True when `url` begins with "<scheme>://auth/callback".
  static bool isCallback(const QString& url, const QString& scheme);

  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  struct Slot {
    bool done = false;
    QString url;
    QString error;
    std::coroutine_handle<> waiter;
    QString scheme;
    router::Scheduler::TimerId timer = 0;
  };
  struct Awaiter {
    std::shared_ptr<Slot> slot;
    bool await_ready() const noexcept { return slot->done; }
    void await_suspend(std::coroutine_handle<> handle) { slot->waiter = handle; }
    void await_resume() const {}
  };
  void finish(std::shared_ptr<Slot> slot, QString url, QString error);

  Opener opener_;
  Log log_;
  std::chrono::milliseconds timeout_ = kTimeout;
  std::shared_ptr<Slot> slot_;
  QPointer<page::WindowServices> followed_;
};

}  // namespace appcore::page
