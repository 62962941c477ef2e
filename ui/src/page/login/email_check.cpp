#include "page/login/email_check.hpp"

#include <QRegularExpression>

namespace appcore::page {

bool EmailCheck::isValid(const QString& text) {
  // \A and \z: "$" would also take a text that ends in a line feed.
  static const QRegularExpression pattern(
      QStringLiteral(R"(\A(([^<>()[\]\\.,;:\s@"]+(\.[^<>()[\]\\.,;:\s@"]+)*)|(".+"))@)"
                     R"(((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])|)"
                     R"(([a-zA-Z\-0-9]+\.)+[a-zA-Z]{2,})\z)"),
      QRegularExpression::UseUnicodePropertiesOption);
  return pattern.match(text).hasMatch();
}

}  // namespace appcore::page
