#include "AppleExtension/alert.hpp"

#include "AppleExtension/bundle.hpp"
#include "Dispatch/main_queue.hpp"

namespace zyvra::apple_extension {

ModalResponse AlertPresenter::run(const Alert& alert) {
  auto main = dispatch::mainQueue();
  if (main->isCurrent()) return runModal(alert);
  // The waiting thread keeps `alert` alive until the main queue has answered.
  return main->submit([this, &alert] { return runModal(alert); }).get();
}

void AlertPresenter::alert(std::string_view messageText) {
  Alert warning;
  warning.messageText = std::string(messageText);
  warning.alertStyle = AlertStyle::warning;
  warning.addButton(Bundle::main()->localizedString("OK"));
  run(warning);
}

}  // namespace zyvra::apple_extension
