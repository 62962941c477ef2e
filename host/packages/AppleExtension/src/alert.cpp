#include "AppleExtension/alert.hpp"

#include <future>

#include "AppleExtension/bundle.hpp"
#include "Dispatch/main_queue.hpp"

namespace zyvra::apple_extension {

ModalResponse AlertPresenter::run(const Alert& alert) {
  auto main = dispatch::mainQueue();
  if (main->isCurrent()) return runModal(alert);
  // The waiting thread keeps `alert` alive until the main queue has answered.
  auto answer = main->submit([this, &alert] { return runModal(alert); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return kModalResponseCancel;  // the main queue dropped the alert unshown
  }
}

void AlertPresenter::alert(std::string_view messageText) {
  Alert warning;
  warning.messageText = std::string(messageText);
  warning.alertStyle = AlertStyle::warning;
  warning.addButton(Bundle::main()->localizedString("OK"));
  run(warning);
}

}  // namespace zyvra::apple_extension
