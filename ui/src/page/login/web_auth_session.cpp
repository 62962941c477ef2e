#include "page/login/web_auth_session.hpp"

#include <QDesktopServices>

#include "page/login/account_services.hpp"

namespace appcore::page {

WebAuthSession::WebAuthSession(Opener opener, Log log, QObject* parent)
    : QObject(parent), opener_(std::move(opener)), log_(std::move(log)) {
  if (!opener_) opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

WebAuthSession::~WebAuthSession() {
  // A waiter left here would never resume; it ends as cancelled instead.
  if (slot_) finish(slot_, {}, QString::fromLatin1(kCanceled));
}

namespace {
WebAuthSession*& installed() {
  static WebAuthSession* session = nullptr;
  return session;
}
}  // namespace

WebAuthSession& WebAuthSession::instance() {
  if (installed()) return *installed();
  // Lives for the whole process; a dropped URL is noted in the operation log.
  static WebAuthSession* const session = new WebAuthSession(
      {}, [](const std::string& text) { AccountServices::shared().writeOperationLog(text); });
  return *session;
}

void WebAuthSession::setInstance(WebAuthSession* session) { installed() = session; }

bool WebAuthSession::isCallback(const QString& url, const QString& scheme) {
  return url.startsWith(scheme + QStringLiteral("://auth/callback"));
}

void WebAuthSession::finish(std::shared_ptr<Slot> slot, QString url, QString error) {
  if (slot == slot_) slot_.reset();
  if (!slot || slot->done) return;
  if (slot->timer) router::Scheduler::current().cancel(slot->timer);
  slot->done = true;
  slot->url = std::move(url);
  slot->error = std::move(error);
  if (auto waiter = std::exchange(slot->waiter, {})) waiter.resume();
}

QCoro::Task<QString> WebAuthSession::start(QUrl page, QString scheme) {
  // Only one browser sign-in at a time: a new one ends the waiting one as the user's cancel,
  // once it is itself the waiting one.
  auto previous = std::move(slot_);
  auto slot = std::make_shared<Slot>();
  slot->scheme = scheme;
  slot_ = slot;
  if (previous) finish(previous, {}, QString::fromLatin1(kCanceled));
  if (!opener_(page)) {
    slot_.reset();
    throw WebAuthError("the browser could not open the sign-in page");
  }
  std::weak_ptr<Slot> weak = slot;
  slot->timer = router::Scheduler::current().start(
      std::chrono::duration_cast<router::Scheduler::Duration>(timeout_), [this, weak] {
        auto held = weak.lock();
        if (!held || held != slot_) return;
        held->timer = 0;
        finish(held, {}, QStringLiteral("no sign-in callback came in time"));
      });
  co_await Awaiter{slot};
  if (!slot->error.isEmpty()) throw WebAuthError(slot->error.toStdString());
  co_return slot->url;
}

void WebAuthSession::follow(page::WindowServices* window) {
  if (!window || window == followed_) return;
  if (followed_) disconnect(followed_, nullptr, this, nullptr);
  followed_ = window;
  connect(window, &page::WindowServices::urlReceived, this,
          [this](const QString& url) { deliver(url); });
}

bool WebAuthSession::deliver(const QString& url) {
  if (!slot_ || !isCallback(url, slot_->scheme)) {
    // The URL carries a token: only the fact goes to the log.
    if (log_) log_(slot_ ? "Url dropped: not a sign-in callback" : "Url dropped: no sign-in waits");
    return false;
  }
  finish(slot_, url, {});
  return true;
}

}  // namespace appcore::page
