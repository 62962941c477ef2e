/*
 * Builds the failure texts of the record coder and the lookups its templates rely on. A decoder
 * carries the path from the document's top, each step down extends a copy of it, and a failure
 * turns that path into readable text.
 */
#include "Records/keyed_coding.hpp"

namespace zyvra::records {
namespace {

std::string kind_text(CodingError::Kind kind) {
  switch (kind) {
    case CodingError::Kind::KeyNotFound:
      return "key not found";
    case CodingError::Kind::ValueNotFound:
      return "value not found";
    case CodingError::Kind::TypeMismatch:
      return "type mismatch";
  }
  return "coding error";
}

// Steps are joined by dots, except before a list position: "servers", "[2]", "port" gives
// "servers[2].port" in quotes. An empty path means the whole document.
std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& step : path) {
    if (!out.empty() && !step.starts_with('[')) out += '.';
    out += step;
  }
  return out.empty() ? "the top level" : "\"" + out + "\"";
}

}  // namespace

CodingError::CodingError(Kind kind, std::vector<std::string> path, std::string description)
    : std::runtime_error(kind_text(kind) + " at " + path_text(path) + ": " + description),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)) {}

KeyedDecodingContainer Decoder::container() const {
  if (!value_->is_object()) detail::mismatch(path_, "keyed map", *value_);
  return KeyedDecodingContainer(*value_, path_);
}

// The result points into the document, which must outlive it. A key holding null is found; only a
// missing key gives nullptr.
const Document* KeyedDecodingContainer::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

namespace detail {

std::string describe(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null:
      return "null";
    case Document::value_t::boolean:
      return "boolean";
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned:
      return "integer";
    case Document::value_t::number_float:
      return "real";
    case Document::value_t::string:
      return "text";
    case Document::value_t::array:
      return "list";
    case Document::value_t::object:
      return "keyed map";
    default:
      return "other value";
  }
}

std::vector<std::string> extend(const std::vector<std::string>& path, std::string step) {
  auto out = path;
  out.push_back(std::move(step));
  return out;
}

void mismatch(const std::vector<std::string>& path, std::string expected, const Document& found) {
  throw CodingError(CodingError::Kind::TypeMismatch, path,
                    "expected " + expected + ", found " + describe(found));
}

}  // namespace detail
}  // namespace zyvra::records
