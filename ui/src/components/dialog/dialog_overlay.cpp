#include "components/dialog/dialog_overlay.hpp"

#include <QPointer>
#include <algorithm>

namespace appcore::components {

DialogOverlay& DialogOverlay::instance() {
  static DialogOverlay* const overlay = new DialogOverlay();  // lives as long as the window
  return *overlay;
}

int DialogOverlay::show(DialogRequest request) {
  Entry entry{++nextId_, std::move(request), {}};
  for (std::size_t i = 0; i < entry.request.buttons.size(); ++i) {
    entry.guards.push_back(std::make_shared<BusyGuard>());
  }
  const bool wasMasked = maskVisible();
  entries_.push_back(std::move(entry));
  emit dialogsChanged();
  if (!wasMasked) emit maskChanged();
  return nextId_;
}

void DialogOverlay::close(std::vector<Entry>::iterator entry) {
  auto onClose = std::move(entry->request.onClose);
  entries_.erase(entry);
  emit dialogsChanged();
  if (!maskVisible()) emit maskChanged();
  if (onClose) onClose();
}

void DialogOverlay::hideLoading() {
  loading_.reset();
  loadingRoute_.reset();
  emit loadingChanged();
  if (!maskVisible()) emit maskChanged();
  loadingWaiters_.wakeLater(this);
}

void DialogOverlay::dismiss(const std::optional<std::string>& tag) {
  if (!tag) {
    if (loading_) return hideLoading();
    // A tagged dialog (the blocked-country notice) is passed by: only its own button ends it.
    const auto newest = std::find_if(entries_.rbegin(), entries_.rend(),
                                     [](const Entry& entry) { return !entry.request.tag; });
    if (newest != entries_.rend()) close(std::next(newest).base());
    return;
  }
  const auto tagged = std::find_if(entries_.rbegin(), entries_.rend(),
                                   [&](const Entry& entry) { return entry.request.tag == tag; });
  if (tagged != entries_.rend()) return close(std::next(tagged).base());
  if (entries_.empty() && loading_) hideLoading();
}

void DialogOverlay::showLoading(const QString& message, std::optional<int> route) {
  const bool wasMasked = maskVisible();
  loading_ = message;
  loadingRoute_ = route;
  emit loadingChanged();
  if (!wasMasked) emit maskChanged();
}

void DialogOverlay::routeClosed(int route) {
  if (loading_ && loadingRoute_ == route) hideLoading();
}

QCoro::Task<void> DialogOverlay::loadingClosed() {
  if (!loading_) co_return;
  co_await loadingWaiters_.next();
}

void DialogOverlay::showToast(const QString& text) {
  if (toastTimer_ != 0) Timing::current().cancel(toastTimer_);
  toast_ = text;
  emit toastChanged();
  // The overlay may go before its toast does (a window torn down early).
  toastTimer_ = Timing::current().start(kToastTime, [self = QPointer<DialogOverlay>(this)] {
    if (!self) return;
    self->toastTimer_ = 0;
    self->toast_.reset();
    emit self->toastChanged();
  });
}

bool DialogOverlay::backRequest() {
  if (loading_) {
    hideLoading();
    return true;
  }
  if (entries_.empty()) return false;
  if (entries_.back().request.backDismiss) close(std::prev(entries_.end()));
  return true;
}

void DialogOverlay::maskTapped() {
  // The loading indicator lies over the dialogs and ignores the mask.
  if (loading_ || entries_.empty()) return;
  if (entries_.back().request.clickMaskDismiss) close(std::prev(entries_.end()));
}

void DialogOverlay::pressButton(int id, int index) {
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [id](const Entry& candidate) { return candidate.id == id; });
  if (entry == entries_.end() || index < 0 ||
      index >= static_cast<int>(entry->request.buttons.size())) {
    return;
  }
  // The guard and the action are copied: the action's first step closes this dialog.
  auto guard = entry->guards[static_cast<std::size_t>(index)];
  auto action = entry->request.buttons[static_cast<std::size_t>(index)];
  guard->run([guard, action]() { return action(); });
}

QVariantList DialogOverlay::dialogs() const {
  QVariantList list;
  for (const auto& entry : entries_) {
    QVariantMap item = entry.request.view;
    item["id"] = entry.id;
    item["kind"] = entry.request.kind == DialogKind::info      ? QStringLiteral("info")
                   : entry.request.kind == DialogKind::confirm ? QStringLiteral("confirm")
                                                               : QStringLiteral("custom");
    list << item;
  }
  return list;
}

}  // namespace appcore::components
