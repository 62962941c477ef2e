#pragma once

// The dialog and toast overlay over the whole window: at most one loading indicator and a stack
// of dialogs (newest on top) over a dimming mask, and one toast. It holds every rule of closing;
// the QML layer only draws `dialogs`, `loadingVisible` and `toastText` and hands back taps on the
// mask, button taps and the back request (Escape).

#include <QCoroTask>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/tap_guards.hpp"
#include "components/timing.hpp"
#include "router/wake_list.hpp"

namespace appcore::components {

enum class DialogKind { custom, info, confirm };

struct DialogRequest {
  DialogKind kind = DialogKind::custom;
  // What the QML layer draws: "component" names the view of a custom dialog; the info and
  // confirmation dialogs carry their texts.
  QVariantMap view;
  std::optional<std::string> tag;
  bool backDismiss = true;
  bool clickMaskDismiss = true;
  std::function<void()> onClose;
  // The buttons' actions, left to right; each runs behind its own busy guard.
  std::vector<BusyGuard::Action> buttons;
};

class DialogOverlay : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList dialogs READ dialogs NOTIFY dialogsChanged)
  Q_PROPERTY(bool loadingVisible READ loadingVisible NOTIFY loadingChanged)
  Q_PROPERTY(QString loadingMessage READ loadingMessage NOTIFY loadingChanged)
  Q_PROPERTY(bool maskVisible READ maskVisible NOTIFY maskChanged)
  Q_PROPERTY(QString toastText READ toastText NOTIFY toastChanged)
  Q_PROPERTY(bool toastVisible READ toastVisible NOTIFY toastChanged)

 public:
  static constexpr Timing::Duration kToastTime{2000};

  static DialogOverlay& instance();
  explicit DialogOverlay(QObject* parent = nullptr) : QObject(parent) {}

  int show(DialogRequest request);
  // Without a tag: the loading indicator, else the newest untagged dialog. With a tag: the
  // newest dialog carrying it, else the loading indicator when no dialog is open.
  void dismiss(const std::optional<std::string>& tag);
  // `route` is the id of the page that asked for it: the indicator closes with that page.
  void showLoading(const QString& message, std::optional<int> route = std::nullopt);
  // The route was popped: its loading indicator goes with it.
  void routeClosed(int route);
  // Ends when the loading indicator has closed, at once when none is showing.
  QCoro::Task<void> loadingClosed();
  void showToast(const QString& text);

  // The platform's back request; true when the overlay swallowed it.
  Q_INVOKABLE bool backRequest();
  Q_INVOKABLE void maskTapped();
  // A tap on button `index` of dialog `id`; ignored while that button's action runs.
  Q_INVOKABLE void pressButton(int id, int index);

  QVariantList dialogs() const;
  bool loadingVisible() const { return loading_.has_value(); }
  QString loadingMessage() const { return loading_.value_or(QString()); }
  bool maskVisible() const { return loading_ || !entries_.empty(); }
  QString toastText() const { return toast_.value_or(QString()); }
  bool toastVisible() const { return toast_.has_value(); }

  // For tests: the open dialogs bottom to top.
  struct Entry {
    int id;
    DialogRequest request;
    std::vector<std::shared_ptr<BusyGuard>> guards;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 signals:
  void dialogsChanged();
  void loadingChanged();
  void maskChanged();
  void toastChanged();

 private:
  void close(std::vector<Entry>::iterator entry);
  void hideLoading();

  std::vector<Entry> entries_;
  std::optional<QString> loading_;
  std::optional<int> loadingRoute_;
  // The waits for the loading indicator to close.
  router::WakeList loadingWaiters_;
  std::optional<QString> toast_;
  Timing::TimerId toastTimer_ = 0;
  int nextId_ = 0;
};

}  // namespace appcore::components
