#include "network/query_encoding.hpp"

#include <QByteArray>
#include <QUrl>

namespace appcore::network {
namespace {

// Printable ASCII (and DEL) that the back end's rule leaves as it is, beyond the unreserved ones.
QByteArray backEndKept() {
  QByteArray kept;
  for (int c = 0x21; c <= 0x7f; ++c) {
    if (c == '%' || c == '&' || c == '+' || c == '#' || c == '=') continue;
    kept.append(static_cast<char>(c));
  }
  return kept;
}

}  // namespace

std::string encodeQueryValue(std::string_view value, QueryRule rule) {
  static const QByteArray kBackEndKept = backEndKept();
  const QByteArray bytes(value.data(), static_cast<qsizetype>(value.size()));
  const QByteArray encoded = rule == QueryRule::backEnd ? bytes.toPercentEncoding(kBackEndKept)
                                                        : bytes.toPercentEncoding();
  return encoded.toStdString();
}

}  // namespace appcore::network
