#pragma once

// The failure of reading a value of this package from its coding form.

#include <stdexcept>
#include <string>

namespace zyvra::network_kit {

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, keyNotFound, dataCorrupted };

  DecodingError(Kind kind, std::string description)
      : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }

 private:
  Kind kind_;
  std::string description_;
};

}  // namespace zyvra::network_kit
