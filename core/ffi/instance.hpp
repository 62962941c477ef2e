#pragma once

#include <cstdint>
#include <string_view>

#include "hub/executor.hpp"

namespace tarvonic::ffi {

inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusUnavailable = 69;
inline constexpr std::int32_t kStatusSoftware = 70;
inline constexpr std::int32_t kStatusConfig = 78;

// The entry points with the way an instance is started passed in, so tests can drive the
// registry and the run loop without a whole core.
std::int32_t startup(std::uint16_t id, std::string_view home_dir, std::string_view config_path,
                     std::string_view key, const hub::ExecutorStart& start);
std::int32_t send_signal(std::uint16_t id, bool reload);

// Marks the process-wide registry broken; for tests of that road only.
void break_registry_for_test();

}  // namespace tarvonic::ffi
