#pragma once

// The fifteen translation tables (data files in the resources, read once on first use) and the
// map from locale keys to them that the translation store is given at start-up.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace appcore::i18n {

using Table = std::map<std::string, std::string, std::less<>>;
using TablePtr = std::shared_ptr<const Table>;
using TranslationMap = std::vector<std::pair<std::string, TablePtr>>;

struct Messages {
  // The 17 entries, in the order the same-language rule depends on.
  static TranslationMap keys();
  // One table by its name ("intlEnglish"); raises std::out_of_range for an unknown name.
  static TablePtr table(std::string_view name);
  static const std::vector<std::string>& tableNames();
  // The (key, text) pairs of a table's file in file order, repeats included.
  static std::vector<std::pair<std::string, std::string>> rawTable(std::string_view name);
};

}  // namespace appcore::i18n
