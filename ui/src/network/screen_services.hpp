#pragma once

// What the back-end client needs of the screens: translations, the current locale, toasts and
// the not-available notice. Until the screen kit installs its own, `tr` gives the key, the locale
// is the system's, and toasts and dialogs are recorded for whoever reads them (tests).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace appcore::network {

struct ShownDialog {
  std::string view;  // "NotAvailableUseView"
  bool backDismiss = true;
  bool clickMaskDismiss = true;
};

struct ScreenServices {
  std::function<std::string(std::string_view key)> tr;
  // Language and country joined by "_" ("en_US").
  std::function<std::string()> currentLocale;
  std::function<void(const std::string& text)> showToast;
  // The notice that the service is not available in the user's region; its only button quits.
  std::function<void(const ShownDialog& dialog)> showDialog;

  // The installed services; the stand-ins until install() replaces them.
  static ScreenServices& current();
  static void install(ScreenServices services);
  // Back to the stand-ins, with their records cleared.
  static void reset();

  // What the stand-ins showed, oldest first.
  static const std::vector<std::string>& recordedToasts();
  static const std::vector<ShownDialog>& recordedDialogs();
};

std::string tr(std::string_view key);

}  // namespace appcore::network
