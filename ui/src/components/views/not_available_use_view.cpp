/*
 * Puts the notice on the overlay as a custom dialog and hooks it into the back-end client's dialog
 * callback.
 */
#include "components/views/not_available_use_view.hpp"

#include <iostream>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/utils.hpp"
#include "network/screen_services.hpp"

namespace appcore::components {

void NotAvailableUseView::show() {
  DialogOptions options;
  options.backDismiss = false;
  options.clickMaskDismiss = false;
  options.tag = DialogUtils::kNotAvailableTag;
  DialogUtils::showDialog(DialogView{QString::fromLatin1(kComponent), {}}, std::move(options));
}

// Run it before the client may ask for the notice; it replaces whatever callback the shared
// services held.
void NotAvailableUseView::install() {
  // Only the dialog: the screen kit installs the other services.
  network::ScreenServices::current().showDialog = [](const network::ShownDialog& dialog) {
    // Another view name ends up in the log without a dialog, so a new one needs its own branch
    // here.
    if (dialog.view == kName) return show();
    std::clog << "no dialog view named " << dialog.view << "\n";
  };
}

void NoticeActions::closeApp() { utils::closeApp(); }

}  // namespace appcore::components
