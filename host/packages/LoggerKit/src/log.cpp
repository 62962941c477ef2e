/*
 * Turns a log record into a line of text or JSON, reads it back from JSON, and hands it to the
 * logging package. Only destination and message are required; absent fields are left out of both
 * forms.
 */
#include "LoggerKit/log.hpp"

#include <source_location>

#include "LoggerKit/logging.hpp"

namespace zyvra::logger_kit {
namespace {
// Two U+2014 EM DASH.
constexpr std::string_view kSeparator = "\u2014\u2014";
}  // namespace

// With date D, level info and message hi this gives D INFO, the separator and hi. File, function
// and line appear only when all three are set; with no field set the message stands alone.
std::string Log::description() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  bool any = false;
  if (date) {
    add(*date);
    any = true;
  }
  if (level) {
    add(upperText(*level));
    any = true;
  }
  if (file && function && line) {
    add(*file + "." + *function + ":" + std::to_string(*line));
    any = true;
  }
  if (any) add(kSeparator);
  if (out.empty()) return message;
  out += ' ';
  out += message;
  return out;
}

nlohmann::ordered_json Log::toJson() const {
  nlohmann::ordered_json json;
  json["destination"] = destination;
  if (level) json["level"] = rawValue(*level);
  json["message"] = message;
  if (date) json["date"] = *date;
  if (file) json["file"] = *file;
  if (function) json["function"] = *function;
  if (line) json["line"] = *line;
  return json;
}

std::optional<Log> Log::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  // Null counts as missing, which fails only a required key; a value that is not a string fails
  // either way.
  const auto text = [&json](const char* key, bool required,
                            std::optional<std::string>& into) -> bool {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  Log log;
  std::optional<std::string> destination, message, level;
  if (!text("destination", true, destination) || !text("message", true, message) ||
      !text("level", false, level) || !text("date", false, log.date) ||
      !text("file", false, log.file) || !text("function", false, log.function)) {
    return std::nullopt;
  }
  log.destination = *destination;
  log.message = *message;
  if (level) {
    log.level = levelFromRawValue(*level);
    if (!log.level) return std::nullopt;
  }
  if (const auto it = json.find("line"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    log.line = it->get<int>();
  }
  return log;
}

std::optional<std::map<std::string, nlohmann::json>> Log::descriptionMap() const {
  try {
    // dump throws on text that is not UTF-8, which ends as nullopt here.
    const auto parsed = nlohmann::json::parse(toJson().dump());
    if (!parsed.is_object()) return std::nullopt;
    return parsed.get<std::map<std::string, nlohmann::json>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void Log::write() const {
  const auto here = std::source_location::current();
  // The record's own level and position travel inside the text; those passed here are the lowest
  // level and this function's position. Capturing this is enough because dispatchSend calls the
  // producer before it queues work.
  logging::Logging::custom(
      destination, logging::kLowestLevel, [this] { return description(); }, here.file_name(),
      here.function_name(), static_cast<int>(here.line()));
}

}  // namespace zyvra::logger_kit
