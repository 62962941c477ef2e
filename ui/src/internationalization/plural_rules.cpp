#include "internationalization/plural_rules.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

namespace appcore::i18n {

std::string pluralCategory(std::string_view language, std::int64_t count) {
  // One rule set per language, kept for the process: ICU builds each from its data files.
  static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> rules;
  auto found = rules.find(language);
  if (found == rules.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> made(
        icu::PluralRules::forLocale(icu::Locale(std::string(language).c_str()), status));
    if (U_FAILURE(status)) made.reset();
    found = rules.emplace(std::string(language), std::move(made)).first;
  }
  if (!found->second) return "other";
  std::string category;
  found->second->select(static_cast<int32_t>(count)).toUTF8String(category);
  return category;
}

}  // namespace appcore::i18n
