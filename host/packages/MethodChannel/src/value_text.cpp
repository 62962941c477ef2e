/*
 * Renders a value as text by walking it recursively and appending to a single string. Only the
 * outermost call is not nested, which is what leaves a top-level text without quotes.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "MethodChannel/value.hpp"

namespace zyvra::method_channel {

namespace {

std::string realText(double v) {
  // Handled first because NaN equals nothing, itself included, so the search below could never
  // match it.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest text that reads back as the same double; whole numbers keep a ".0".
  char buffer[32];
  // 1.5 gives "2" with one digit, which reads back wrong, then "1.5" with two, which matches. 17
  // digits are enough for every double, so the last round always succeeds.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
    if (std::strtod(buffer, nullptr) == v) break;
  }
  std::string text = buffer;
  // Sets doubles apart from integers: 2.0 first prints as "2" and becomes "2.0", while a text with
  // an exponent stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void render(const Value& value, bool nested, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::null:
      out += "null";
      return;
    case Value::Kind::boolean:
      out += *value.asBool() ? "true" : "false";
      return;
    case Value::Kind::integer:
      out += std::to_string(*value.asInt());
      return;
    case Value::Kind::real:
      out += realText(*value.asDouble());
      return;
    case Value::Kind::text:
      if (nested) {
        out += '"';
        out += *value.asString();
        out += '"';
      } else {
        out += *value.asString();
      }
      return;
    case Value::Kind::bytes:
      // Just the count, so that large contents do not fill the log.
      out += std::to_string(value.asBytes()->size()) + " bytes";
      return;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const auto& item : *value.asList()) {
        if (!first) out += ", ";
        first = false;
        render(item, true, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::map: {
      const auto& map = *value.asMap();
      // An empty map needs its own form, as "[]" is already the empty list.
      if (map.empty()) {
        out += "[:]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& [key, item] : map.entries()) {
        if (!first) out += ", ";
        first = false;
        out += '"' + key + "\": ";
        render(item, true, out);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string describe(const Value& value) {
  std::string out;
  render(value, false, out);
  return out;
}

}  // namespace zyvra::method_channel
