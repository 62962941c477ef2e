/*
 * Turns nodes of a parsed TOML document into typed values and, on a mismatch, into errors that say
 * where it happened. A TomlValue carries a node with its dotted path; going down through member()
 * or element() extends the path, and error() adds it and the source position to the message.
 * read_record takes a table or an array and hands each field to a callback by its index in the
 * field list, so that list and the callback must agree in order. The first error ends the read.
 * Values under secret-looking keys are left out of type and value errors.
 */
#include "app/toml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "dravik-tracing/format.hpp"

namespace tarvonic::app {

namespace {

// Compares ASCII ranges instead of calling isalnum, whose answer depends on the locale. An empty
// key is legal in TOML only in quotes, so it is not bare.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A key as it would be written in TOML, for the dotted path.
std::string key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out = "\"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Shortest round-trip digits written out without an exponent, with ".0" when no point shows.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus but no plus sign, so 1e+03 would otherwise be read with exponent 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0') + ".0";
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    auto point = static_cast<std::size_t>(exponent + 1);
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const FieldSpec> fields) {
  if (fields.size() == 1) return fmt::format("`{}`", fields[0].name);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].name, fields[1].name);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", fields[i].name);
  }
  return out;
}

TomlError unknown_field(const TomlValue& at, std::string_view key,
                        std::span<const FieldSpec> fields) {
  // one_of has no wording for an empty list, so that case is settled here.
  if (fields.empty()) return at.error(fmt::format("unknown field `{}`, there are no fields", key));
  return at.error(fmt::format("unknown field `{}`, expected {}", key, one_of(fields)));
}

// Reads an array as a record, element i into field i. With three fields and positional_min 2, one
// element is an error, two are enough and the third field is never passed to the callback. The
// required flag of a field plays no part here.
Read<void> read_positional(const TomlValue& value, const toml::array& array,
                           const RecordShape& shape, std::span<const FieldSpec> fields,
                           const FieldReader& read) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= array.size()) {
      if (i < shape.positional_min) {
        std::string expected =
            shape.short_length_plain
                ? fmt::format("struct {}", shape.name)
                : fmt::format("struct {} with {}", shape.name, elements(fields.size()));
        return std::unexpected(invalid_length(value, i, expected));
      }
      break;
    }
    if (auto done = read(i, value.element(i, *array.get(i))); !done) return done;
  }
  // Checked after the elements are read, so a bad element is reported ahead of a surplus one.
  if (array.size() > fields.size()) {
    return std::unexpected(
        invalid_length(value, array.size(), elements(fields.size()) + " in sequence"));
  }
  return {};
}

}  // namespace

std::string TomlError::text() const {
  std::string out = message;
  // The key and the position are added only when known; an error at the root has neither and is
  // the message alone.
  if (!key_path.empty()) out += fmt::format(" for key `{}`", key_path);
  if (line > 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

TomlValue TomlValue::member(std::string_view key, const toml::node& node) const {
  // The root has an empty path, so a top-level key gets no leading dot.
  std::string path = path_.empty() ? key_text(key) : path_ + "." + key_text(key);
  return TomlValue(node, std::move(path));
}

TomlValue TomlValue::element(std::size_t index, const toml::node& node) const {
  return TomlValue(node, fmt::format("{}[{}]", path_, index));
}

TomlError TomlValue::error(std::string message) const {
  TomlError out{std::move(message), path_, 0, 0};
  // The root's position says nothing: it is the whole document.
  if (!path_.empty()) {
    const auto& begin = node_->source().begin;
    out.line = static_cast<int>(begin.line);
    out.column = static_cast<int>(begin.column);
  }
  return out;
}

// Dates and times count as maps, which lets read_record take them as a record without entries;
// describe() calls them "map" for the same reason.
bool is_map(const toml::node& node) {
  return node.is_table() || node.is_date() || node.is_time() || node.is_date_time();
}

std::string describe(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (const auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = node.as_floating_point()) {
    return fmt::format("floating point `{}`", float_text(f->get()));
  }
  if (const auto* s = node.as_string()) return "string " + tracing::quote_text(s->get());
  if (node.is_array()) return "sequence";
  return "map";
}

bool is_secret_path(std::string_view path) {
  // Only the last key of the path decides. Without a dot find_last_of gives npos, and adding 1
  // wraps to 0, which keeps the whole path. An index is cut off, so tokens[0] is judged as
  // "tokens".
  std::string_view key = path.substr(path.find_last_of('.') + 1);
  if (auto bracket = key.find('['); bracket != std::string_view::npos) key = key.substr(0, bracket);
  std::string lower;
  for (char c : key) {
    if (c != '"') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view word : {"password", "passwd", "secret", "token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // "key" has to be the whole name or follow a separator: api_key is secret, monkey is not.
  return lower == "key" || lower.ends_with("_key") || lower.ends_with("-key");
}

namespace {

// The <found> part for `value`: under a secret key only what type it is.
std::string describe_at(const TomlValue& value) {
  const std::string full = describe(value.node());
  if (!is_secret_path(value.path())) return full;
  // Cuts before the first quote mark, which is where the value begins: "integer `42`" becomes
  // "integer". "sequence" and "map" have no mark and stay whole.
  std::string kind = full.substr(0, full.find_first_of("`\""));
  while (!kind.empty() && kind.back() == ' ') kind.pop_back();
  return kind;
}

}  // namespace

TomlError invalid_type(const TomlValue& value, std::string_view expected) {
  return value.error(fmt::format("invalid type: {}, expected {}", describe_at(value), expected));
}

TomlError invalid_value(const TomlValue& value, std::string_view expected) {
  return value.error(fmt::format("invalid value: {}, expected {}", describe_at(value), expected));
}

TomlError invalid_length(const TomlValue& value, std::size_t length, std::string_view expected) {
  return value.error(fmt::format("invalid length {}, expected {}", length, expected));
}

// Nothing is converted: the integer 1 or the string "true" is a type error, and read_string is
// just as strict with numbers.
Read<bool> read_bool(const TomlValue& value) {
  const auto* b = value.node().as_boolean();
  if (b == nullptr) return std::unexpected(invalid_type(value, "a boolean"));
  return b->get();
}

Read<std::string> read_string(const TomlValue& value) {
  const auto* s = value.node().as_string();
  if (s == nullptr) return std::unexpected(invalid_type(value, "a string"));
  return s->get();
}

std::vector<TomlEntry> entries_in_order(const TomlValue& table) {
  std::vector<TomlEntry> out;
  const auto* t = table.node().as_table();
  if (t == nullptr) return out;
  std::vector<std::pair<const toml::key*, const toml::node*>> keys;
  for (const auto& [key, node] : *t) keys.emplace_back(&key, &node);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  out.reserve(keys.size());
  for (const auto& [key, node] : keys) out.push_back({key->str(), table.member(key->str(), *node)});
  return out;
}

Read<void> read_record_entries(const TomlValue& owner, std::span<const TomlEntry> entries,
                               const RecordShape& shape, std::span<const FieldSpec> fields,
                               const FieldReader& read) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : entries) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const FieldSpec& f) { return f.name == entry.key; });
    if (it == fields.end()) {
      if (shape.deny_unknown) return std::unexpected(unknown_field(entry.value, entry.key, fields));
      continue;
    }
    auto index = static_cast<std::size_t>(it - fields.begin());
    // Entries taken from one parsed table have distinct keys, so this can only trigger for a list
    // that was put together in another way.
    if (seen[index]) {
      return std::unexpected(entry.value.error(fmt::format("duplicate field `{}`", entry.key)));
    }
    seen[index] = true;
    if (auto done = read(index, entry.value); !done) return done;
  }
  // Runs after all entries are read, so a bad value is reported before an absent field. Absent
  // fields are reported in list order, and at the owner, as they have no position of their own.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(owner.error(fmt::format("missing field `{}`", fields[i].name)));
    }
  }
  return {};
}

Read<void> read_record(const TomlValue& value, const RecordShape& shape,
                       std::span<const FieldSpec> fields, const FieldReader& read) {
  if (const auto* array = value.node().as_array()) {
    return read_positional(value, *array, shape, fields, read);
  }
  if (is_map(value.node())) {
    // A date-time has no keys of ours: it reads like an empty table.
    auto entries = entries_in_order(value);
    return read_record_entries(value, entries, shape, fields, read);
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", shape.name)));
}

}  // namespace tarvonic::app
