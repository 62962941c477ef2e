#pragma once

// The plural category of a count in a language, by the Unicode plural rules ICU carries: "zero",
// "one", "two", "few", "many" or "other".

#include <cstdint>
#include <string>
#include <string_view>

namespace appcore::i18n {

// "other" for a language ICU does not know.
std::string pluralCategory(std::string_view language, std::int64_t count);

}  // namespace appcore::i18n
