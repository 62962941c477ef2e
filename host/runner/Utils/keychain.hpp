#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra {

// Generic-password items of one service.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // None when the item is missing or cannot be read.
  virtual std::optional<std::string> get(std::string_view key) = 0;
  // Replaces an existing item; false when it could not be stored.
  virtual bool set(std::string_view value, std::string_view key) = 0;
};

// Items in the desktop's Secret Service, with the attributes "service" and "key". Each call
// gives up after `timeout`: a session without a Secret Service is a failed call, not a hang.
class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::string service,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

  std::optional<std::string> get(std::string_view key) override;
  bool set(std::string_view value, std::string_view key) override;

  const std::string& service() const { return service_; }

 private:
  const std::string service_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace zyvra
