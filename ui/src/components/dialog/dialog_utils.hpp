#pragma once

// Every loading indicator and dialog of the UI library. Showing a custom dialog or the loading
// indicator, and every dismissal, writes an untagged operation-log line.

#include <QCoroTask>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "components/dialog/dialog_overlay.hpp"

namespace appcore::components {

// A view shown as a custom dialog: the QML component's name and its properties.
struct DialogView {
  QString component;
  QVariantMap properties;
};

struct DialogOptions {
  std::optional<bool> backDismiss;
  std::optional<bool> clickMaskDismiss;
  std::function<void()> onClose;
  // Untagged dismissals pass a tagged dialog by.
  std::optional<std::string> tag;
};

// One device of the removal confirmation.
struct RemovableDevice {
  std::string name;
};

using DialogAction = std::function<QCoro::Task<void>()>;

struct DialogUtils {
  // The tag of the blocked-country notice, which only its own button may end.
  static constexpr const char* kNotAvailableTag = "notAvailableUse";

  static void showDialog(DialogView view, DialogOptions options = {});
  static QCoro::Task<void> dismissDialog(std::optional<std::string> tag = std::nullopt,
                                         bool isRealDismiss = true);
  // Ends when the indicator has closed; nobody waits for it.
  static QCoro::Task<void> showLoading(std::optional<QString> msg = std::nullopt,
                                       bool isRealShow = true);
  static void showInfoDialog(QString content, std::optional<QString> title = std::nullopt,
                             std::optional<QString> iconImage = std::nullopt,
                             std::function<void()> onPressed = {});
  static void showConfirmDialog(DialogAction left, DialogAction right,
                                std::optional<QString> content = std::nullopt,
                                std::optional<DialogView> contentWidget = std::nullopt);
  static void showRemoveConfirmDialog(const std::vector<RemovableDevice>& devices,
                                      DialogAction confirm);

  // The overlay every operation uses; DialogOverlay::instance() unless replaced (tests).
  static DialogOverlay& overlay();
  static void setOverlay(DialogOverlay* overlay);
};

struct ToastUtils {
  enum class Position { center };
  // A new toast replaces the one showing; each stays 2 seconds.
  static void show(const QString& text, Position position = Position::center);
};

}  // namespace appcore::components
