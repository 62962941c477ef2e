/*
 * Loads the translation tables from JSON resources and lists them under the locale keys that the
 * lookup searches. table() builds a table from rawTable() on its first request and keeps it for
 * the process, so later requests share one object. keys() asks for all the tables, so its first
 * call reads each file that is not loaded yet. An unknown name, a file that does not open or
 * malformed JSON raises an exception, and nothing is then kept.
 */
#include "internationalization/messages.hpp"

#include <QFile>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace appcore::i18n {
namespace {
struct TableFile {
  std::string_view name;
  std::string_view file;
};
constexpr TableFile kTables[] = {
    {"intlEnglish", "intl_english"},
    {"intlSimplifiedChinese", "intl_simplified_chinese"},
    {"intlTraditionalChinese", "intl_traditional_chinese"},
    {"intlKorean", "intl_korean"},
    {"intlJapanese", "intl_japanese"},
    {"intlArabic", "intl_arabic"},
    {"intlFrench", "intl_french"},
    {"intlGerman", "intl_german"},
    {"intlPortuguese", "intl_portuguese"},
    {"intlSpanish", "intl_spanish"},
    {"intlThai", "intl_thai"},
    {"intlVietnamese", "intl_vietnamese"},
    {"intlIndonesian", "intl_indonesian"},
    {"intlRussian", "intl_russian"},
    {"intlMalaysian", "intl_malaysian"},
};

// The name must match exactly; an unknown one raises, so callers need no check for an empty
// result.
const TableFile& fileOf(std::string_view name) {
  for (const auto& entry : kTables) {
    if (entry.name == name) return entry;
  }
  throw std::out_of_range("no translation table named " + std::string(name));
}
}  // namespace

std::vector<std::pair<std::string, std::string>> Messages::rawTable(std::string_view name) {
  const QString path =
      QStringLiteral(":/intl/tables/%1.json")
          .arg(QString::fromUtf8(fileOf(name).file.data(),
                                 static_cast<qsizetype>(fileOf(name).file.size())));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("translation table missing from the resources: " + path.toStdString());
  }
  const QByteArray bytes = file.readAll();
  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
  std::vector<std::pair<std::string, std::string>> rows;
  // Each row is an array with the key at 0 and the text at 1; at() raises when a row is too short.
  for (const auto& row : json) rows.emplace_back(row.at(0), row.at(1));
  return rows;
}

TablePtr Messages::table(std::string_view name) {
  // Callers share this map without a lock, so table() must not run on two threads at once.
  // std::less<> lets find() take the string_view without building a string.
  static std::map<std::string, TablePtr, std::less<>> built;
  if (auto found = built.find(name); found != built.end()) return found->second;
  auto table = std::make_shared<Table>();
  // A key named twice keeps its later text.
  for (auto& [key, text] : rawTable(name)) (*table)[key] = std::move(text);
  return built.emplace(std::string(name), std::move(table)).first->second;
}

const std::vector<std::string>& Messages::tableNames() {
  // Built once from kTables and in its order, so a new table needs no second list here.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& entry : kTables) all.emplace_back(entry.name);
    return all;
  }();
  return names;
}

TranslationMap Messages::keys() {
  const TablePtr traditional = table("intlTraditionalChinese");
  // zh_CN has to stand before the other Chinese entries. The language match takes the last one, so
  // "zh" or "zh_SG" gets the traditional table; with zh_CN at the end they would get the
  // simplified one.
  return {
      {"en", table("intlEnglish")},    {"zh_CN", table("intlSimplifiedChinese")},
      {"zh_HK", traditional},          {"zh_MO", traditional},
      {"zh_TW", traditional},          {"ko", table("intlKorean")},
      {"ja", table("intlJapanese")},   {"ar", table("intlArabic")},
      {"fr", table("intlFrench")},     {"de", table("intlGerman")},
      {"pt", table("intlPortuguese")}, {"es", table("intlSpanish")},
      {"th", table("intlThai")},       {"vi", table("intlVietnamese")},
      {"id", table("intlIndonesian")}, {"ru", table("intlRussian")},
      {"ms", table("intlMalaysian")},
  };
}

}  // namespace appcore::i18n
