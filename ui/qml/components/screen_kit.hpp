#pragma once

// The C++ side of the AppCore.Components QML module: the translation lookup `Tr`, the kit's
// services `Kit` (the dialog overlay, the page's back), and the types QML makes itself.

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <functional>

#include "components/dialog/dialog_overlay.hpp"
#include "components/shake_cycle.hpp"
#include "components/tap_guards.hpp"
#include "internationalization/languages_logic.hpp"

namespace appcore::components {

// QML calls Tr.t(key, Tr.revision): the revision argument makes every text a binding that is
// evaluated again when the language changes.
class Tr : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
  Q_PROPERTY(bool rtl READ rtl NOTIFY revisionChanged)

 public:
  explicit Tr(QObject* parent = nullptr);
  Q_INVOKABLE QString t(const QString& key, int revision = 0) const;
  Q_INVOKABLE QString tf(const QString& key, const QStringList& arguments, int revision = 0) const;
  int revision() const;
  bool rtl() const;

 signals:
  void revisionChanged();
};

class Kit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(appcore::components::DialogOverlay* overlay READ overlay CONSTANT)

 public:
  explicit Kit(QObject* parent = nullptr) : QObject(parent) {}
  // Made once per engine, on its first use: it adds the picture provider to that engine.
  static Kit* create(QQmlEngine* engine, QJSEngine*);
  DialogOverlay* overlay() const;
  // The default of AppBarBack: the route framework's back.
  Q_INVOKABLE void back();
  // Ends the application (the blocked-country notice's button).
  Q_INVOKABLE void closeApp();
  // The system's file chooser for at most `room` pictures: the file URLs of the chosen files
  // that read as pictures. A chooser that cannot open, or a chosen file that is no picture, is a
  // toast.
  Q_INVOKABLE QStringList pickImages(int room) const;
  static void setBackHandler(std::function<void()> handler);
};

// The rounded button's guard for QML: tap() answers whether the tap runs.
class TapThrottleItem : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(TapThrottle)

 public:
  explicit TapThrottleItem(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE bool tap() { return throttle_.tap(); }

 private:
  TapThrottle throttle_;
};

struct ShakeCycleForeign {
  Q_GADGET
  QML_FOREIGN(appcore::components::ShakeCycle)
  QML_NAMED_ELEMENT(ShakeCycle)
};

struct LanguagesLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::i18n::LanguagesLogic)
  QML_NAMED_ELEMENT(LanguagesLogic)
};

struct DialogOverlayForeign {
  Q_GADGET
  QML_FOREIGN(appcore::components::DialogOverlay)
  QML_NAMED_ELEMENT(DialogOverlay)
  QML_UNCREATABLE("the overlay is the window's")
};

// Adds the picture provider to the engine (the first use of `Kit` adds it too).
void installScreenKit(QQmlEngine& engine);
// The runtime's calls into the kit: the information dialog and the locale chosen at start-up
// (which also becomes the translation store's initial locale). Call before the root view makes
// its router.
void installScreenKitServices();

}  // namespace appcore::components
