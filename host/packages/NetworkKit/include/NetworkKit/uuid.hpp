#pragma once

// A 16-byte identifier; its text is the 8-4-4-4-12 hex form in upper case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra::network_kit {

class UUID {
 public:
  // A random version-4 identifier.
  static UUID random();
  // Hex digits of either case in the 8-4-4-4-12 form.
  static std::optional<UUID> fromText(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string uuidString() const;

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zyvra::network_kit
