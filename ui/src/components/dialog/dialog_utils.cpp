#include "components/dialog/dialog_utils.hpp"

#include <QVariantList>
#include <iostream>
#include <stdexcept>

#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"
#include "router/router.hpp"

namespace appcore::components {
namespace {
DialogOverlay*& current() {
  static DialogOverlay* overlay = nullptr;
  return overlay;
}

void writeLog(const std::string& text) {
  try {
    global::LoggerManager::instance().writeOperationLog(text);
  } catch (const std::logic_error&) {
    std::clog << "operation log not open: " << text << "\n";
  }
}

QString trText(const char* key) { return QString::fromStdString(i18n::tr(key)); }

// The page on top, whose loading indicator this is; none on the bottom page or without a router.
std::optional<int> loadingOwner(DialogOverlay& overlay) {
  router::Router* router = router::Router::current();
  if (!router || router->depth() < 2) return std::nullopt;
  QObject::connect(router, &router::Router::popped, &overlay, &DialogOverlay::routeClosed,
                   Qt::UniqueConnection);
  return router->topId();
}

QCoro::Task<void> dismissThenRun(DialogAction action) {
  auto dismissal = DialogUtils::dismissDialog();
  co_await std::move(dismissal);
  auto task = action();
  co_await std::move(task);
}
}  // namespace

DialogOverlay& DialogUtils::overlay() { return current() ? *current() : DialogOverlay::instance(); }

void DialogUtils::setOverlay(DialogOverlay* overlay) { current() = overlay; }

void DialogUtils::showDialog(DialogView view, DialogOptions options) {
  writeLog("showDialog");
  DialogRequest request;
  request.kind = DialogKind::custom;
  request.view = {{"component", view.component}, {"properties", view.properties}};
  request.tag = std::move(options.tag);
  request.backDismiss = options.backDismiss.value_or(true);
  request.clickMaskDismiss = options.clickMaskDismiss.value_or(true);
  request.onClose = std::move(options.onClose);
  overlay().show(std::move(request));
}

QCoro::Task<void> DialogUtils::dismissDialog(std::optional<std::string> tag, bool isRealDismiss) {
  if (!isRealDismiss) co_return;
  writeLog("dismissDialog----" + tag.value_or("null"));
  overlay().dismiss(tag);
  co_return;
}

QCoro::Task<void> DialogUtils::showLoading(std::optional<QString> msg, bool isRealShow) {
  if (!isRealShow) co_return;
  writeLog("showLoading");
  DialogOverlay& target = overlay();
  target.showLoading(msg.value_or(trText("loading") + QStringLiteral("...")), loadingOwner(target));
  auto closed = target.loadingClosed();
  co_await std::move(closed);
}

void DialogUtils::showInfoDialog(QString content, std::optional<QString> title,
                                 std::optional<QString> iconImage,
                                 std::function<void()> onPressed) {
  DialogRequest request;
  request.kind = DialogKind::info;
  request.view = {{"title", title.value_or(QString())},
                  {"content", content},
                  {"iconImage", iconImage.value_or(QString())},
                  {"btnStr", trText("ok")}};
  request.backDismiss = true;
  request.clickMaskDismiss = false;
  // Two dismissals, then the dialog's own action: a third, then onPressed. So the button also
  // closes what the caller left open beneath it, three overlays at most.
  request.buttons.push_back([onPressed]() -> QCoro::Task<void> {
    auto first = dismissDialog();
    co_await std::move(first);
    auto second = dismissDialog();
    co_await std::move(second);
    auto third = dismissDialog();
    co_await std::move(third);
    if (onPressed) onPressed();
  });
  overlay().show(std::move(request));
}

void DialogUtils::showConfirmDialog(DialogAction left, DialogAction right,
                                    std::optional<QString> content,
                                    std::optional<DialogView> contentWidget) {
  DialogRequest request;
  request.kind = DialogKind::confirm;
  request.view = {{"content", content.value_or(QString())},
                  {"btnStrLeft", trText("cancel")},
                  {"btnStrRight", trText("confirm")}};
  if (contentWidget) {
    request.view["contentComponent"] = contentWidget->component;
    request.view["contentProperties"] = contentWidget->properties;
  }
  request.backDismiss = true;
  request.clickMaskDismiss = false;
  request.buttons.push_back([left]() { return dismissThenRun(left); });
  request.buttons.push_back([right]() { return dismissThenRun(right); });
  overlay().show(std::move(request));
}

void DialogUtils::showRemoveConfirmDialog(const std::vector<RemovableDevice>& devices,
                                          DialogAction confirm) {
  QVariantList names;
  for (const auto& device : devices) names << QString::fromStdString(device.name);
  DialogView view{QStringLiteral("RemoveDevicesContent"),
                  {{"tips", trText("removeDeviceTips")}, {"names", names}}};
  // Cancel is a dismissal itself, so it closes with two untagged dismissal lines.
  showConfirmDialog([]() { return dismissDialog(); }, std::move(confirm), std::nullopt,
                    std::move(view));
}

void ToastUtils::show(const QString& text, Position) { DialogUtils::overlay().showToast(text); }

}  // namespace appcore::components
