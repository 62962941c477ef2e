#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "LoggerKit/level.hpp"

namespace zyvra::logger_kit {

// One record of a logger, built once per written call.
struct Log {
  Log() = default;
  Log(std::string destination, std::optional<Level> level, std::string message,
      std::optional<std::string> date = std::nullopt,
      std::optional<std::string> file = std::nullopt,
      std::optional<std::string> function = std::nullopt, std::optional<int> line = std::nullopt)
      : destination(std::move(destination)),
        level(level),
        message(std::move(message)),
        date(std::move(date)),
        file(std::move(file)),
        function(std::move(function)),
        line(line) {}

  std::string destination;  // label of the logger that made it
  std::optional<Level> level;
  std::string message;
  std::optional<std::string> date;
  std::optional<std::string> file;      // base name without extension
  std::optional<std::string> function;  // name with "()"
  std::optional<int> line;

  // Date, upper-case level, "file.function():line", then "——" and the message; the parts that
  // are there, joined by single spaces. A bare message stands alone.
  std::string description() const;
  // The record's JSON object as a dictionary; none when it cannot be encoded (text that is
  // not UTF-8).
  std::optional<std::map<std::string, nlohmann::json>> descriptionMap() const;

  // Keys in field order; absent fields are left out.
  nlohmann::ordered_json toJson() const;
  // None when a required key is missing or a value has the wrong kind.
  static std::optional<Log> fromJson(const nlohmann::json& json);

  // Hands `description` to the logger's own destination.
  void write() const;

  friend bool operator==(const Log&, const Log&) = default;
};

}  // namespace zyvra::logger_kit
