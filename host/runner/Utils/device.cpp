/*
 * Finds out the system version, the product name and an identifier for the machine. The two names
 * are read from text files once per process and fall back to kUnknown. The identifier comes from a
 * chain in getUUID: the app-specific machine ID, then a UUID stored in the keychain, then a new
 * random one that is stored so the next call finds it.
 */
#include "Utils/device.hpp"

#include <fmt/format.h>
#include <systemd/sd-id128.h>

#include <cctype>
#include <fstream>
#include <mutex>

#include "Utils/routine_log.hpp"

namespace zyvra::Device {
namespace {

// This application's key for the app-specific machine hash.
constexpr sd_id128_t kAppId =
    SD_ID128_MAKE(a7, d7, 8a, b0, 98, 1f, 46, 0e, 84, 03, f4, 03, d5, 2c, 4d, 49);

// Prints the bytes in stored order as upper-case digits grouped 8-4-4-4-12.
std::string uuidText(sd_id128_t id) {
  const auto& b = id.bytes;
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string trim(std::string text) {
  // std::isspace is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  return text.substr(start);
}

// The value of an os-release assignment, its quotes removed.
std::string unquoted(std::string value) {
  value = trim(std::move(value));
  // The length check keeps a lone quote from being taken as both the opening and the closing one.
  // Quotes go only as a matching pair: "22.04" becomes 22.04.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

Keychain& defaultKeychain() {
  // Deliberately never deleted, so it stays usable while other static objects are being destroyed
  // at exit.
  static auto* keychain = new SecretServiceKeychain(std::string(kKeychainService));
  return *keychain;
}

}  // namespace

std::string osVersion(const std::filesystem::path& osRelease) {
  std::ifstream in(osRelease);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "VERSION_ID=";
    if (!line.starts_with(kKey)) continue;
    auto value = unquoted(line.substr(kKey.size()));
    // An empty assignment does not end the search; a later line may still give a value.
    if (!value.empty()) return value;
  }
  return std::string(kUnknown);
}

std::string productName(const std::filesystem::path& productNameFile) {
  std::ifstream in(productNameFile);
  std::string line;
  // If the file cannot be opened or is empty, the line stays empty and the fallback applies.
  std::getline(in, line);
  line = trim(std::move(line));
  return line.empty() ? std::string(kUnknown) : line;
}

const std::string& deviceOs() {
  // A function-local static is initialised once, even with concurrent callers, so later changes to
  // the file go unseen until a restart.
  static const std::string value = osVersion(kOsReleasePath);
  return value;
}

const std::string& deviceName() {
  static const std::string value = productName(kProductNamePath);
  return value;
}

std::optional<std::string> platformUUID() {
  sd_id128_t id;
  if (sd_id128_get_machine_app_specific(kAppId, &id) < 0) return std::nullopt;
  return uuidText(id);
}

std::string randomUUID() {
  sd_id128_t id;
  if (sd_id128_randomize(&id) < 0) {
    // No entropy source at all: the process cannot go on sensibly.
    throw std::runtime_error("no random source for a UUID");
  }
  return uuidText(id);
}

std::string getUUID() { return getUUID(&platformUUID, defaultKeychain()); }

std::string getUUID(const std::function<std::optional<std::string>()>& platform,
                    Keychain& keychain) {
  // The machine's own ID wins even when the keychain holds another, and it is not stored there.
  if (auto id = platform(); id && !id->empty()) return *id;
  if (auto stored = keychain.get(kUuidKey); stored && !stored->empty()) {
    logRoutine(logger_kit::Level::debug, "Device", "getUUID()", "UUID in Keychain is : " + *stored);
    return *stored;
  }
  // Reached only when both sources gave nothing or an empty text.
  auto id = randomUUID();
  keychain.set(id, kUuidKey);
  logRoutine(logger_kit::Level::debug, "Device", "getUUID()",
             "UUID is : " + id + ", and stored to Keychain");
  return id;
}

}  // namespace zyvra::Device
