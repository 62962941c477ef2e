#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zyvra::ipc {

// A failure carried as a reply: the error's domain, its code and its user-facing text.
struct ErrorValue {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  bool operator==(const ErrorValue&) const = default;
};

// What a reply carries: null, a text, a Boolean or an error.
using Value = std::variant<std::monostate, std::string, bool, ErrorValue>;

// Arguments are texts or null (an optional folder, for one).
using Argument = std::optional<std::string>;

struct Call {
  std::uint64_t id = 0;
  std::string sel;
  std::vector<Argument> args;
  bool reply = true;  // false when the caller gave no reply block: nothing is sent back

  bool operator==(const Call&) const = default;
};

struct Reply {
  std::uint64_t id = 0;
  Value value;

  bool operator==(const Reply&) const = default;
};

}  // namespace zyvra::ipc
