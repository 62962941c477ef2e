#pragma once

#include <functional>
#include <string_view>

// The system log of the application's utilities: the journal and standard error by default.
namespace zyvra::SystemLog {

using Sink = std::function<void(std::string_view line)>;

// Writes one line as plain text: the text is never read as a format.
void write(std::string_view line);

// Replaces where lines go (tests record them); an empty sink restores the default. Returns the
// sink that was in place, empty for the default.
Sink setSink(Sink sink);

}  // namespace zyvra::SystemLog
