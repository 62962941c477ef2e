/*
 * Defines the JSON bodies that callers fill member by member and then encode with toString, or
 * with toJson when an object is wanted. Optional members left empty still appear in the body as
 * null, while a Required member that was not assigned makes encoding throw RequiredFieldError, so
 * an incomplete body is not produced. An empty text counts as assigned. Keys are written in the
 * order of kFields, whatever order the caller assigns the members in.
 */
#pragma once

// Request bodies of the account operations and the exception report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entities/entity.hpp"

namespace appcore::entities {

// Body of POST "/base/V2Login"; only "username" and "password" are set.
struct SignInRequestEntity : Entity<SignInRequestEntity> {
  static constexpr std::string_view kTypeName = "SignInRequestEntity";

  std::optional<std::string> deviceCode;
  std::optional<std::string> deviceName;
  std::optional<std::string> deviceOs;
  std::optional<std::string> deviceType;
  std::optional<std::string> flag;
  std::optional<std::string> password;
  std::optional<std::string> username;
  std::optional<std::string> verifyCode;
  std::optional<std::string> fcmToken;

  // Fixes the order of the encoded keys, which is why "password" comes before "username" in the
  // text. The tests compare the full text, so moving an entry changes their expected result.
  static constexpr std::tuple kFields{
      Field{"deviceCode", &SignInRequestEntity::deviceCode},
      Field{"deviceName", &SignInRequestEntity::deviceName},
      Field{"deviceOs", &SignInRequestEntity::deviceOs},
      Field{"deviceType", &SignInRequestEntity::deviceType},
      Field{"flag", &SignInRequestEntity::flag},
      Field{"password", &SignInRequestEntity::password},
      Field{"username", &SignInRequestEntity::username},
      Field{"verifyCode", &SignInRequestEntity::verifyCode},
      Field{"fcmToken", &SignInRequestEntity::fcmToken},
  };
};

// Body of POST "/base/register/check"; the sign-up form has no share code.
struct SignUpRequestEntity : Entity<SignUpRequestEntity> {
  static constexpr std::string_view kTypeName = "SignUpRequestEntity";

  // All four members are Required, so a sign-up body is either complete or not encoded at all.
  // That check covers presence and not content: an empty verifyCode would pass.
  Required<std::string> deviceCode{kTypeName, "deviceCode"};
  Required<std::string> email{kTypeName, "email"};
  Required<std::string> password{kTypeName, "password"};
  Required<std::string> verifyCode{kTypeName, "verifyCode"};

  static constexpr std::tuple kFields{
      Field{"deviceCode", &SignUpRequestEntity::deviceCode},
      Field{"email", &SignUpRequestEntity::email},
      Field{"password", &SignUpRequestEntity::password},
      Field{"verifyCode", &SignUpRequestEntity::verifyCode},
  };
};

// Body of the e-mail code requests of sign-up and password reset.
struct SendEmailCodeEntity : Entity<SendEmailCodeEntity> {
  static constexpr std::string_view kTypeName = "SendEmailCodeEntity";

  // The entity carries no hint of which flow asks for the code; the request that sends it makes
  // that difference.
  Required<std::string> email{kTypeName, "email"};

  static constexpr std::tuple kFields{
      Field{"email", &SendEmailCodeEntity::email},
  };
};

// Body of POST "/base/clientUser/forgetPwd/check".
struct ForgetPasswordRequestEntity : Entity<ForgetPasswordRequestEntity> {
  static constexpr std::string_view kTypeName = "ForgetPasswordRequestEntity";

  // Held as text, which keeps leading zeros: "0042" stays four characters long.
  Required<std::string> code{kTypeName, "code"};
  Required<std::string> email{kTypeName, "email"};
  Required<std::string> password{kTypeName, "password"};

  static constexpr std::tuple kFields{
      Field{"code", &ForgetPasswordRequestEntity::code},
      Field{"email", &ForgetPasswordRequestEntity::email},
      Field{"password", &ForgetPasswordRequestEntity::password},
  };
};

// Body of POST "/clientUser/modifyPwd".
struct ModifyPasswordRequestEntity : Entity<ModifyPasswordRequestEntity> {
  static constexpr std::string_view kTypeName = "ModifyPasswordRequestEntity";

  // Both members have the same type, so the compiler cannot notice a mix-up of new and old; assign
  // them by name and not by position.
  Required<std::string> newPwd{kTypeName, "newPwd"};
  Required<std::string> oldPwd{kTypeName, "oldPwd"};

  static constexpr std::tuple kFields{
      Field{"newPwd", &ModifyPasswordRequestEntity::newPwd},
      Field{"oldPwd", &ModifyPasswordRequestEntity::oldPwd},
  };
};

// Body of POST "/clientUser/initPwd".
struct InitPasswordRequestEntity : Entity<InitPasswordRequestEntity> {
  static constexpr std::string_view kTypeName = "InitPasswordRequestEntity";

  // Takes a single password, in contrast to ModifyPasswordRequestEntity, which needs the old one
  // too.
  Required<std::string> password{kTypeName, "password"};

  static constexpr std::tuple kFields{
      Field{"password", &InitPasswordRequestEntity::password},
  };
};

// Body of POST "/base/logout"; a missing value is sent as empty text, never null.
struct LogoutRequestEntity : Entity<LogoutRequestEntity> {
  static constexpr std::string_view kTypeName = "LogoutRequestEntity";

  // The caller has to assign all five members, using "" for what the user lacks. With four of them
  // set toString still throws RequiredFieldError; once userUuid is set to "" the body is encoded.
  Required<std::string> deviceCode{kTypeName, "deviceCode"};
  Required<std::string> deviceName{kTypeName, "deviceName"};
  Required<std::string> email{kTypeName, "email"};
  Required<std::string> phoneNum{kTypeName, "phoneNum"};
  Required<std::string> userUuid{kTypeName, "userUuid"};

  static constexpr std::tuple kFields{
      Field{"deviceCode", &LogoutRequestEntity::deviceCode},
      Field{"deviceName", &LogoutRequestEntity::deviceName},
      Field{"email", &LogoutRequestEntity::email},
      Field{"phoneNum", &LogoutRequestEntity::phoneNum},
      Field{"userUuid", &LogoutRequestEntity::userUuid},
  };
};

// Body of POST "/base/clientUser/V2Offline".
struct RemoveDeviceRequestEntity : Entity<RemoveDeviceRequestEntity> {
  static constexpr std::string_view kTypeName = "RemoveDeviceRequestEntity";

  Required<std::string> flag{kTypeName, "flag"};
  Required<std::string> token{kTypeName, "token"};
  // Identifiers are integers here, but DeviceListResponseData holds deviceID as text, so an entry
  // with "17" has to be converted before it goes into this list. The vector is assigned as a
  // whole; {17} is encoded as [17].
  Required<std::vector<std::int64_t>> deviceIds{kTypeName, "deviceIds"};

  static constexpr std::tuple kFields{
      Field{"flag", &RemoveDeviceRequestEntity::flag},
      Field{"token", &RemoveDeviceRequestEntity::token},
      Field{"deviceIds", &RemoveDeviceRequestEntity::deviceIds},
  };
};

// Body of POST "/report/problem/add".
struct FeedbackRequestEntity : Entity<FeedbackRequestEntity> {
  static constexpr std::string_view kTypeName = "FeedbackRequestEntity";

  // The key text in each initialiser must match its entry in kFields, since the first appears in
  // the error for an unset value and the second in the body.
  Required<std::string> problem{kTypeName, "problem"};
  Required<std::string> reportEmail{kTypeName, "reportEmail"};
  Required<std::string> logTag{kTypeName, "logTag"};

  static constexpr std::tuple kFields{
      Field{"problem", &FeedbackRequestEntity::problem},
      Field{"reportEmail", &FeedbackRequestEntity::reportEmail},
      Field{"logTag", &FeedbackRequestEntity::logTag},
  };
};

// Body of POST and DELETE "/clientUser/collection".
struct AddFavoriteRequestEntity : Entity<AddFavoriteRequestEntity> {
  static constexpr std::string_view kTypeName = "AddFavoriteRequestEntity";

  // The JSON key has an underscore and the member name does not. The value comes from the
  // location's own code, which the location entities hold as qNodeCode.
  Required<std::string> qnodeCode{kTypeName, "qnode_code"};
  // Must be assigned even when a favourite is being removed; "" is enough for area and city,
  // giving {"qnode_code":"N1","area":"","city":""}.
  Required<std::string> area{kTypeName, "area"};
  Required<std::string> city{kTypeName, "city"};

  static constexpr std::tuple kFields{
      Field{"qnode_code", &AddFavoriteRequestEntity::qnodeCode},
      Field{"area", &AddFavoriteRequestEntity::area},
      Field{"city", &AddFavoriteRequestEntity::city},
  };
};

// The exception nested in an exception report.
struct ExceptionReportExceptionEntity : Entity<ExceptionReportExceptionEntity> {
  static constexpr std::string_view kTypeName = "ExceptionReportExceptionEntity";

  std::optional<std::string> id;
  std::optional<std::string> type;
  // Accepts an object and keeps its key order, so {"b":1,"a":2} is not sorted on encoding. A list
  // in its place fails the decode with "expected a map, found a list".
  std::optional<JsonMap> content;
  // Independent of content: setting one does not fill the other, and each is encoded as null while
  // empty.
  std::optional<std::string> contentStr;

  static constexpr std::tuple kFields{
      Field{"id", &ExceptionReportExceptionEntity::id},
      Field{"type", &ExceptionReportExceptionEntity::type},
      Field{"content", &ExceptionReportExceptionEntity::content},
      Field{"contentStr", &ExceptionReportExceptionEntity::contentStr},
  };
};

// Body of POST "/zClient/exception/checkPoint", handed over as an object.
struct ExceptionReportRequestEntity : Entity<ExceptionReportRequestEntity> {
  static constexpr std::string_view kTypeName = "ExceptionReportRequestEntity";

  std::optional<std::string> deviceCode;
  std::optional<std::string> deviceName;
  std::optional<std::string> deviceOs;
  std::optional<std::string> deviceType;
  std::optional<std::string> deviceVersion;
  std::optional<std::string> username;
  // Held by value inside an optional, so an exception entity has to be assigned before its members
  // can be set through the arrow. While empty it is encoded as a single null, not as an object of
  // nulls.
  std::optional<ExceptionReportExceptionEntity> exception;

  // Seven entries, so the object from toJson has seven keys even when the caller sets just one or
  // two members.
  static constexpr std::tuple kFields{
      Field{"deviceCode", &ExceptionReportRequestEntity::deviceCode},
      Field{"deviceName", &ExceptionReportRequestEntity::deviceName},
      Field{"deviceOs", &ExceptionReportRequestEntity::deviceOs},
      Field{"deviceType", &ExceptionReportRequestEntity::deviceType},
      Field{"deviceVersion", &ExceptionReportRequestEntity::deviceVersion},
      Field{"username", &ExceptionReportRequestEntity::username},
      Field{"exception", &ExceptionReportRequestEntity::exception},
  };
};

}  // namespace appcore::entities
