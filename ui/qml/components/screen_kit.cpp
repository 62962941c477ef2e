#include "screen_kit.hpp"

#include <iostream>

#include "components/dialog/dialog_utils.hpp"
#include "components/image/tinted_image_provider.hpp"
#include "internationalization/translation_store.hpp"

namespace appcore::components {
namespace {
std::function<void()>& backHandler() {
  static std::function<void()> handler;
  return handler;
}
}  // namespace

Tr::Tr(QObject* parent) : QObject(parent) {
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

DialogOverlay* Kit::overlay() const {
  DialogOverlay* overlay = &DialogUtils::overlay();
  QQmlEngine::setObjectOwnership(overlay, QQmlEngine::CppOwnership);
  return overlay;
}

void Kit::back() {
  if (backHandler()) {
    backHandler()();
  } else {
    std::clog << "back asked with no route framework installed\n";
  }
}

void Kit::setBackHandler(std::function<void()> handler) { backHandler() = std::move(handler); }

void installScreenKit(QQmlEngine& engine) {
  // The module's QML files lie in the resources under /AppCore/Components; Qt 6.4 does not look
  // there by itself.
  engine.addImportPath(QStringLiteral("qrc:/"));
  installImageProvider(engine);
}

}  // namespace appcore::components
