#include "network/screen_services.hpp"

#include <QLocale>

namespace appcore::network {
namespace {

std::vector<std::string>& toasts() {
  static std::vector<std::string> shown;
  return shown;
}

std::vector<ShownDialog>& dialogs() {
  static std::vector<ShownDialog> shown;
  return shown;
}

ScreenServices standIns() {
  ScreenServices services;
  services.tr = [](std::string_view key) { return std::string(key); };
  services.currentLocale = [] { return QLocale::system().name().toStdString(); };
  services.showToast = [](const std::string& text) { toasts().push_back(text); };
  services.showDialog = [](const ShownDialog& dialog) { dialogs().push_back(dialog); };
  return services;
}

}  // namespace

ScreenServices& ScreenServices::current() {
  static ScreenServices services = standIns();
  return services;
}

void ScreenServices::install(ScreenServices services) {
  auto& installed = current();
  const ScreenServices fallback = standIns();
  installed.tr = services.tr ? std::move(services.tr) : fallback.tr;
  installed.currentLocale =
      services.currentLocale ? std::move(services.currentLocale) : fallback.currentLocale;
  installed.showToast = services.showToast ? std::move(services.showToast) : fallback.showToast;
  installed.showDialog = services.showDialog ? std::move(services.showDialog) : fallback.showDialog;
}

void ScreenServices::reset() {
  current() = standIns();
  toasts().clear();
  dialogs().clear();
}

const std::vector<std::string>& ScreenServices::recordedToasts() { return toasts(); }
const std::vector<ShownDialog>& ScreenServices::recordedDialogs() { return dialogs(); }

std::string tr(std::string_view key) { return ScreenServices::current().tr(key); }

}  // namespace appcore::network
