#pragma once

#include "AppleExtension/alert.hpp"

namespace zyvra::apple_extension {

// The desktop's clipboard through the running QGuiApplication; call it on the GUI thread.
class QtClipboard : public Clipboard {
 public:
  void clearContents() override;
  void setString(std::string_view text) override;
  std::optional<std::string> string() const override;
};

}  // namespace zyvra::apple_extension
