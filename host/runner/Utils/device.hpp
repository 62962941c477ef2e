#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/keychain.hpp"

// What the application tells the service about this machine.
namespace zyvra::Device {

inline constexpr std::string_view kUnknown = "Unknown";
inline constexpr std::string_view kKeychainService = "com.zyvra.zyvra-mac.keychain";
inline constexpr std::string_view kUuidKey = "MACUUID";
inline constexpr const char* kOsReleasePath = "/etc/os-release";
inline constexpr const char* kProductNamePath = "/sys/class/dmi/id/product_name";

// VERSION_ID of /etc/os-release, read once; "Unknown" without one.
const std::string& deviceOs();
// The machine's model name from the firmware tables, read once; "Unknown" without one.
const std::string& deviceName();

// The readers behind them, for any file.
std::string osVersion(const std::filesystem::path& osRelease);
std::string productName(const std::filesystem::path& productNameFile);

// An application-specific hash of the machine id in upper-case UUID form (never the machine id
// itself); none when the machine has no id.
std::optional<std::string> platformUUID();
// A fresh random UUID, upper case.
std::string randomUUID();

// The platform UUID; else the stored one; else a new one, stored. Never empty.
std::string getUUID();
std::string getUUID(const std::function<std::optional<std::string>()>& platform,
                    Keychain& keychain);

}  // namespace zyvra::Device
