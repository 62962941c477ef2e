/*
 * Sends text through the desktop clipboard and back, then clears it.
 */
#include "AppleExtensionQt/qt_clipboard.hpp"

#include <gtest/gtest.h>

namespace zyvra::apple_extension {
namespace {

TEST(QtClipboard, HoldsPlainTextUntilCleared) {
  QtClipboard clipboard;
  // The last character takes two bytes in UTF-8, so the round trip covers more than ASCII.
  clipboard.setString("systemctl enable zyvra-helper \u00e9");
  EXPECT_EQ(clipboard.string(), "systemctl enable zyvra-helper \u00e9");
  clipboard.clearContents();
  // No text and empty text both count as cleared.
  EXPECT_EQ(clipboard.string().value_or(""), "");
}

}  // namespace
}  // namespace zyvra::apple_extension
