#pragma once

// The e-mail check of every form that asks for an address.

#include <QString>

namespace appcore::page {

struct EmailCheck {
  // The whole text is one address: a local part of dot-separated runs (or any quoted text), "@",
  // then a bracketed IPv4 address or dot-separated labels ending in two or more letters.
  static bool isValid(const QString& text);
};

}  // namespace appcore::page
