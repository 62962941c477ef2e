/*
 * Describes a log line and the nested answer of a version check in the same form as the other
 * entities: Required members, each paired with its JSON key in kFields. The version answer holds a
 * list of version descriptions beside its status members. LogEntity alone defines its own text
 * form.
 */
#pragma once

// Registered entities that no call sends or decodes: a log line and the version check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entities/entity.hpp"

namespace appcore::entities {

// A log line; unlike the others its text form is not JSON.
struct LogEntity : Entity<LogEntity> {
  static constexpr std::string_view kTypeName = "LogEntity";

  Required<std::string> time{kTypeName, "time"};
  Required<std::string> message{kTypeName, "message"};

  static constexpr std::tuple kFields{
      Field{"time", &LogEntity::time},
      Field{"message", &LogEntity::message},
  };

  // With time "10:00" and message "ok" the result is "time:10:00 message:ok". Nothing is quoted or
  // escaped, so the line is meant for reading: a message that itself contains " message:" could
  // not be split back with certainty.
  std::string toString() const { return "time:" + *time + " message:" + *message; }
};

// Registered only: no call decodes it.
struct CheckVersionResponseData : Entity<CheckVersionResponseData> {
  static constexpr std::string_view kTypeName = "CheckVersionResponseData";

  Required<std::string> apkMd5{kTypeName, "apkMd5"};
  Required<std::int64_t> apkSize{kTypeName, "apkSize"};
  Required<std::string> createdAt{kTypeName, "createdAt"};
  Required<std::string> downloadURL{kTypeName, "downloadURL"};
  Required<std::int64_t> id{kTypeName, "id"};
  // The lowest version is text while versionCode is a number, so one has to be converted before
  // they are compared. As text, "10" would sort before "9".
  Required<std::string> minVersionCode{kTypeName, "minVersionCode"};
  Required<std::string> modifyContent{kTypeName, "modifyContent"};
  Required<std::string> type{kTypeName, "type"};
  Required<std::int64_t> updateStatus{kTypeName, "updateStatus"};
  Required<std::string> updatedAt{kTypeName, "updatedAt"};
  Required<std::int64_t> versionCode{kTypeName, "versionCode"};
  Required<std::string> versionName{kTypeName, "versionName"};

  static constexpr std::tuple kFields{
      Field{"apkMd5", &CheckVersionResponseData::apkMd5},
      Field{"apkSize", &CheckVersionResponseData::apkSize},
      Field{"createdAt", &CheckVersionResponseData::createdAt},
      Field{"downloadURL", &CheckVersionResponseData::downloadURL},
      Field{"id", &CheckVersionResponseData::id},
      Field{"minVersionCode", &CheckVersionResponseData::minVersionCode},
      Field{"modifyContent", &CheckVersionResponseData::modifyContent},
      Field{"type", &CheckVersionResponseData::type},
      Field{"updateStatus", &CheckVersionResponseData::updateStatus},
      Field{"updatedAt", &CheckVersionResponseData::updatedAt},
      Field{"versionCode", &CheckVersionResponseData::versionCode},
      Field{"versionName", &CheckVersionResponseData::versionName},
  };
};

// Registered only: no call decodes it.
struct CheckVersionResponseEntity : Entity<CheckVersionResponseEntity> {
  static constexpr std::string_view kTypeName = "CheckVersionResponseEntity";

  Required<std::string> code{kTypeName, "code"};
  // The payload is a list, not a single object, and a list can be present yet empty, so a reader
  // has to check its size before taking an element.
  Required<std::vector<CheckVersionResponseData>> data{kTypeName, "data"};
  Required<std::string> msg{kTypeName, "msg"};
  Required<bool> success{kTypeName, "success"};

  static constexpr std::tuple kFields{
      Field{"code", &CheckVersionResponseEntity::code},
      Field{"data", &CheckVersionResponseEntity::data},
      Field{"msg", &CheckVersionResponseEntity::msg},
      Field{"success", &CheckVersionResponseEntity::success},
  };
};

}  // namespace appcore::entities
