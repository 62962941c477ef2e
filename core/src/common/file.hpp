#pragma once

#include <string>

#include "common/error.hpp"

namespace tarvonic::common {

// The whole content of a file, read through a close-on-exec descriptor; open and read failures
// are the system's errors.
Result<std::string> read_file(const std::string& path);

}  // namespace tarvonic::common
