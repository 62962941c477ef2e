#pragma once

#include "AppleExtension/alert.hpp"

namespace zyvra::apple_extension::testing_support {

// An alert with three buttons, added in the order Install, Cancel, Help.
inline Alert threeButtonAlert() {
  Alert alert;
  alert.messageText = "Install the helper?";
  alert.informativeText = "It needs an administrator.";
  alert.addButton("Install");
  alert.addButton("Cancel");
  alert.addButton("Help");
  return alert;
}

}  // namespace zyvra::apple_extension::testing_support
