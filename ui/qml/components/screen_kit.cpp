/*
 * Joins the QML kit to the application: texts come from the translation store, dialogs and toasts
 * go to the one overlay behind DialogUtils, and back requests come from Escape or from the page.
 * installScreenKit prepares a single engine, while installScreenKitServices hands callbacks to the
 * runtime and to the network client. Both of them, and Kit::create, ask for the Escape filter, so
 * it is in place whichever runs first.
 */
#include "screen_kit.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QUrl>
#include <iostream>

#include "components/dialog/dialog_utils.hpp"
#include "components/image/tinted_image_provider.hpp"
#include "components/utils/utils.hpp"
#include "components/views/not_available_use_view.hpp"
#include "global/app_services.hpp"
#include "internationalization/languages.hpp"
#include "internationalization/translation_store.hpp"
#include "network/screen_services.hpp"
#include "platform/system_utils.hpp"
#include "router/router.hpp"

namespace appcore::components {
namespace {
// A static inside the function exists from its first use, whatever the order of static
// initialisation. The reference lets setBackHandler replace what Kit::back reads.
std::function<void()>& backHandler() {
  static std::function<void()> handler;
  return handler;
}

// Escape is the back request while the overlay shows something. An application-wide filter,
// because a Shortcut inside a QQuickWidget never sees the key.
class BackKeyFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    // The type test has to stand first: the cast to QKeyEvent is valid only for key events. With
    // no mask visible, Escape goes on to its normal receiver.
    if ((type != QEvent::KeyPress && type != QEvent::ShortcutOverride) ||
        static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape ||
        !DialogUtils::overlay().maskVisible()) {
      return QObject::eventFilter(watched, event);
    }
    // Eaten at its first receiver, so one press is one back request.
    if (type == QEvent::KeyPress) DialogUtils::overlay().backRequest();
    // Qt offers a key as ShortcutOverride before it sends KeyPress. Accepting the offer keeps a
    // shortcut from taking Escape, and since backRequest runs on KeyPress alone, the pair still
    // makes one request.
    event->accept();
    return true;
  }
};

// Qt's own default locale and the application's direction follow the chosen language, not the
// system's: the controls mirror by their locale too, and the widgets by the application.
void followChosenLanguage() {
  const auto& chosen = i18n::TranslationStore::instance().locale();
  if (!chosen) return;
  QLocale::setDefault(QLocale(QString::fromStdString(chosen->toString())));
  // Without a GUI application only the default locale is set; the layout direction belongs to
  // QGuiApplication.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QGuiApplication::setLayoutDirection(i18n::isRtlLanguage(chosen) ? Qt::RightToLeft
                                                                    : Qt::LeftToRight);
  }
}

void installBackKey() {
  static BackKeyFilter* filter = nullptr;
  // Later calls stop at the static pointer. A call made before the application exists leaves it
  // null, so the next call can still install the filter.
  if (filter || !QCoreApplication::instance()) return;
  filter = new BackKeyFilter(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(filter);
}
}  // namespace

Tr::Tr(QObject* parent) : QObject(parent) {
  // Signal to signal: revisionChanged is the notifier of both `revision` and `rtl`, so one locale
  // change refreshes texts and mirroring together.
  connect(&i18n::TranslationStore::instance(), &i18n::TranslationStore::localeChanged, this,
          &Tr::revisionChanged);
}

QString Tr::t(const QString& key, int) const {
  return QString::fromStdString(i18n::tr(key.toStdString()));
}

QString Tr::tf(const QString& key, const QStringList& arguments, int) const {
  std::vector<std::string> values;
  for (const auto& argument : arguments) values.push_back(argument.toStdString());
  return QString::fromStdString(i18n::tr(key.toStdString(), values));
}

int Tr::revision() const { return i18n::TranslationStore::instance().revision(); }

bool Tr::rtl() const { return i18n::isRtlLanguage(i18n::TranslationStore::instance().locale()); }

Kit* Kit::create(QQmlEngine* engine, QJSEngine*) {
  installBackKey();
  // Looked up by id first, so an engine already prepared by installScreenKit does not get a second
  // provider.
  if (engine && !engine->imageProvider(QString::fromLatin1(TintedImageProvider::kProviderId))) {
    installImageProvider(*engine);
  }
  return new Kit();
}

DialogOverlay* Kit::overlay() const {
  DialogOverlay* overlay = &DialogUtils::overlay();
  // The overlay belongs to C++; the explicit mark keeps the QML engine's garbage collector from
  // deleting it.
  QQmlEngine::setObjectOwnership(overlay, QQmlEngine::CppOwnership);
  return overlay;
}

void Kit::back() {
  // An installed handler wins over the router, and the log line is reached only when there is
  // neither.
  if (backHandler()) return backHandler()();
  if (auto* router = router::Router::current()) return router->back();
  std::clog << "back asked with no route framework installed\n";
}

void Kit::closeApp() { utils::closeApp(); }

void Kit::setBackHandler(std::function<void()> handler) { backHandler() = std::move(handler); }

void installScreenKit(QQmlEngine& engine) {
  installBackKey();
  if (!engine.imageProvider(QString::fromLatin1(TintedImageProvider::kProviderId))) {
    installImageProvider(engine);
  }
}

QStringList Kit::pickImages(int room) const {
  if (room <= 0) return {};
  // The widget chooser needs a QApplication; a bare QGuiApplication would abort in it.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    ToastUtils::show(QString::fromStdString(i18n::tr("imagePickerFailed")));
    return {};
  }
  QStringList chosen;
  bool refused = false;
  for (const QString& file :
       platform::MacClient::pickMultiImage(QString::fromStdString(i18n::tr("addScreenshot")))) {
    // Tested before the file is read. With room 1 and a picture, a text file and a picture chosen,
    // the loop ends at the second file, so no toast appears; with room 4 both pictures are kept
    // and the text file sets `refused`.
    if (chosen.size() >= room) break;
    QImageReader reader(file);
    if (!reader.canRead()) {
      refused = true;
      continue;
    }
    chosen.append(QUrl::fromLocalFile(file).toString());
  }
  // One toast after the loop, however many files were refused.
  if (refused) ToastUtils::show(QString::fromStdString(i18n::tr("imagePickerFailed")));
  return chosen;
}

void installScreenKitServices() {
  installBackKey();
  // The static makes the connection once even if this function runs again. The direct call after
  // it covers a locale that was in the store before the connection existed.
  static const auto following =
      QObject::connect(&i18n::TranslationStore::instance(), &i18n::TranslationStore::localeChanged,
                       &followChosenLanguage);
  followChosenLanguage();
  auto& services = global::AppServices::instance();
  // The callback gets the title first but showInfoDialog takes the text first, so the two change
  // places. Both arrive as translation keys.
  services.showInfoDialog = [](const std::string& titleKey, const std::string& textKey) {
    DialogUtils::showInfoDialog(QString::fromStdString(i18n::tr(textKey)),
                                QString::fromStdString(i18n::tr(titleKey)));
  };
  services.currentLocale = [] {
    const i18n::Locale locale = i18n::Languages::currentLocale();
    auto& store = i18n::TranslationStore::instance();
    // Only an empty store is filled, so a later call cannot replace a language that was set in the
    // meantime.
    if (!store.locale()) store.install(locale);
    return locale.toString();
  };

  // Built as a local value and installed in one step. Its currentLocale only reads the locale,
  // unlike the callback above, which may also fill the store.
  network::ScreenServices screens;
  screens.tr = [](std::string_view key) { return i18n::tr(key); };
  // Asked on every request for "accept-language".
  screens.currentLocale = [] { return i18n::Languages::currentLocale().toString(); };
  screens.showToast = [](const std::string& text) {
    ToastUtils::show(QString::fromStdString(text));
  };
  screens.showDialog = [](const network::ShownDialog& dialog) {
    // The blocked-country notice is the views' own, tagged so that only its button ends it.
    if (dialog.view == NotAvailableUseView::kName) return NotAvailableUseView::show();
    // Only the view's name and the two dismiss flags come from the request.
    DialogOptions options{dialog.backDismiss, dialog.clickMaskDismiss, nullptr, std::nullopt};
    DialogUtils::showDialog(DialogView{QString::fromStdString(dialog.view), {}},
                            std::move(options));
  };
  network::ScreenServices::install(std::move(screens));
}

}  // namespace appcore::components
