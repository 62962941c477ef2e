/*
 * Describes the ticket and device answers as plain structs, each pairing its members with JSON
 * keys in a static tuple. Every struct passes itself to the Entity base, which can thereby reach
 * the struct's name and tuple. An answer holds its payload struct by value or in a vector, so the
 * payload is declared first. Members either sit in a Required wrapper, which is given the struct's
 * name and the key, or start from a plain default. A renamed key therefore has to change in the
 * tuple and, for a wrapped member, in the wrapper's argument too.
 */
#pragma once

// Entities of support tickets and of the account's devices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entities/entity.hpp"

namespace appcore::entities {

// Whether the user has an unread ticket reply.
struct WorkTicketUnreadResponseData : Entity<WorkTicketUnreadResponseData> {
  // Must stay spelled as in the registry, where the case of letters counts.
  static constexpr std::string_view kTypeName = "WorkTicketUnreadResponseData";

  Required<bool> flag{kTypeName, "flag"};
  // Stays 0 when nothing assigns it, so 0 does not tell whether the answer carried a count.
  std::int64_t unReadCount = 0;

  // The tuple has to follow the members, because a static initializer inside a class can name only
  // what is already declared. Code that walks the tuple does not see a member without an entry.
  static constexpr std::tuple kFields{
      Field{"flag", &WorkTicketUnreadResponseData::flag},
      Field{"unReadCount", &WorkTicketUnreadResponseData::unReadCount},
  };
};

// Answer of GET "/workTicket/unread/query".
struct WorkTicketUnreadResponseEntity : Entity<WorkTicketUnreadResponseEntity> {
  static constexpr std::string_view kTypeName = "WorkTicketUnreadResponseEntity";

  Required<std::string> code{kTypeName, "code"};
  // The payload is a whole struct with wrapped members of its own, so flag is reached through two
  // wrappers.
  Required<WorkTicketUnreadResponseData> data{kTypeName, "data"};
  Required<std::string> msg{kTypeName, "msg"};
  Required<bool> success{kTypeName, "success"};

  static constexpr std::tuple kFields{
      Field{"code", &WorkTicketUnreadResponseEntity::code},
      Field{"data", &WorkTicketUnreadResponseEntity::data},
      Field{"msg", &WorkTicketUnreadResponseEntity::msg},
      Field{"success", &WorkTicketUnreadResponseEntity::success},
  };
};

// One ticket of the list; the list screen builds entries of its own too.
struct WorkTicketListResponseData : Entity<WorkTicketListResponseData> {
  static constexpr std::string_view kTypeName = "WorkTicketListResponseData";

  // Optional, so a missing type stays distinct from an empty one; the plain strings below cannot
  // make that difference.
  std::optional<std::string> type;
  std::string feedbackContent;
  std::vector<std::string> images;
  // An entry built without an id has 0 here, so 0 cannot serve to tell such entries apart.
  std::int64_t orderId = 0;
  // A code kept as text. It starts empty, which isClose takes as not closed and getOrderStatus
  // maps to "".
  std::string orderStatus;
  std::string userEmail;
  std::string userReadStatus;
  std::int64_t createTimestamp = 0;

  // "2" is closed.
  bool isClose() const { return orderStatus == "2"; }
  // The translation key of the status: "open", "closed", "progress" ("3" and "4"), else "".
  std::string getOrderStatus() const {
    // The codes are compared as exact text: "01" matches none of them and ends in the empty key,
    // so callers must be ready for "".
    if (orderStatus == "1") return "open";
    if (orderStatus == "2") return "closed";
    // Two codes share one key, so the code cannot be recovered from the key; keep orderStatus
    // where the difference matters.
    if (orderStatus == "3" || orderStatus == "4") return "progress";
    return "";
  }

  // isClose and getOrderStatus are worked out from orderStatus on each call and have no entry of
  // their own.
  static constexpr std::tuple kFields{
      Field{"type", &WorkTicketListResponseData::type},
      Field{"feedbackContent", &WorkTicketListResponseData::feedbackContent},
      Field{"images", &WorkTicketListResponseData::images},
      Field{"orderId", &WorkTicketListResponseData::orderId},
      Field{"orderStatus", &WorkTicketListResponseData::orderStatus},
      Field{"userEmail", &WorkTicketListResponseData::userEmail},
      Field{"userReadStatus", &WorkTicketListResponseData::userReadStatus},
      Field{"createTimestamp", &WorkTicketListResponseData::createTimestamp},
  };
};

// Answer of GET "/workTicket/list/query".
struct WorkTicketListResponseEntity : Entity<WorkTicketListResponseEntity> {
  static constexpr std::string_view kTypeName = "WorkTicketListResponseEntity";

  Required<std::string> code{kTypeName, "code"};
  // The tickets are held by value, so copying this vector copies every ticket along with its list
  // of images.
  Required<std::vector<WorkTicketListResponseData>> data{kTypeName, "data"};
  Required<std::string> msg{kTypeName, "msg"};
  Required<bool> success{kTypeName, "success"};

  static constexpr std::tuple kFields{
      Field{"code", &WorkTicketListResponseEntity::code},
      Field{"data", &WorkTicketListResponseEntity::data},
      Field{"msg", &WorkTicketListResponseEntity::msg},
      Field{"success", &WorkTicketListResponseEntity::success},
  };
};

// One reply of a ticket; "type" "0" marks a reply of the service.
struct WorkTicketDetailsResponseData : Entity<WorkTicketDetailsResponseData> {
  static constexpr std::string_view kTypeName = "WorkTicketDetailsResponseData";

  std::int64_t replyId = 0;
  std::int64_t orderId = 0;
  std::string replyContent;
  std::vector<std::string> images;
  std::int64_t createTimestamp = 0;
  // Starts empty, which is not "0", so a reply without a type does not count as one of the
  // service. Unlike the type of a listed ticket, it cannot tell missing from empty.
  std::string type;

  static constexpr std::tuple kFields{
      Field{"replyId", &WorkTicketDetailsResponseData::replyId},
      Field{"orderId", &WorkTicketDetailsResponseData::orderId},
      Field{"replyContent", &WorkTicketDetailsResponseData::replyContent},
      Field{"images", &WorkTicketDetailsResponseData::images},
      Field{"createTimestamp", &WorkTicketDetailsResponseData::createTimestamp},
      Field{"type", &WorkTicketDetailsResponseData::type},
  };
};

// Answer of GET "/workTicket/desc/query"; every field has a default.
struct WorkTicketDetailsResponseEntity : Entity<WorkTicketDetailsResponseEntity> {
  static constexpr std::string_view kTypeName = "WorkTicketDetailsResponseEntity";

  std::string code;
  std::string msg;
  std::string requestId;
  // Starts false, so an answer that was never filled reads as a failure and not as a ticket
  // without replies.
  bool success = false;
  std::vector<WorkTicketDetailsResponseData> data;

  // Of the four answers here, only this one has an entry for requestId.
  static constexpr std::tuple kFields{
      Field{"code", &WorkTicketDetailsResponseEntity::code},
      Field{"msg", &WorkTicketDetailsResponseEntity::msg},
      Field{"requestId", &WorkTicketDetailsResponseEntity::requestId},
      Field{"success", &WorkTicketDetailsResponseEntity::success},
      Field{"data", &WorkTicketDetailsResponseEntity::data},
  };
};

// One device signed in to the account; "deviceID" is a decimal number in text.
struct DeviceListResponseData : Entity<DeviceListResponseData> {
  static constexpr std::string_view kTypeName = "DeviceListResponseData";

  // The one member with a plain default: a device counts as current only when something sets this
  // to true.
  bool isCurrent = false;
  Required<std::string> code{kTypeName, "code"};
  // Text order is not number order: "10" sorts before "9", so convert before comparing by size.
  Required<std::string> deviceID{kTypeName, "deviceID"};
  Required<bool> isOnline{kTypeName, "isOnline"};
  Required<std::string> name{kTypeName, "name"};
  Required<std::string> os{kTypeName, "os"};
  Required<std::string> type{kTypeName, "type"};
  Required<std::int64_t> updatedAt{kTypeName, "updatedAt"};
  Required<std::string> userUuid{kTypeName, "userUuid"};
  Required<std::int64_t> loginDate{kTypeName, "loginDate"};

  // Key and member share one spelling, capitals included: "deviceID" here, but "orderId" in the
  // tickets.
  static constexpr std::tuple kFields{
      Field{"isCurrent", &DeviceListResponseData::isCurrent},
      Field{"code", &DeviceListResponseData::code},
      Field{"deviceID", &DeviceListResponseData::deviceID},
      Field{"isOnline", &DeviceListResponseData::isOnline},
      Field{"name", &DeviceListResponseData::name},
      Field{"os", &DeviceListResponseData::os},
      Field{"type", &DeviceListResponseData::type},
      Field{"updatedAt", &DeviceListResponseData::updatedAt},
      Field{"userUuid", &DeviceListResponseData::userUuid},
      Field{"loginDate", &DeviceListResponseData::loginDate},
  };
};

// Answer of GET "/device/list".
struct DeviceListResponseEntity : Entity<DeviceListResponseEntity> {
  static constexpr std::string_view kTypeName = "DeviceListResponseEntity";

  Required<std::string> code{kTypeName, "code"};
  Required<std::vector<DeviceListResponseData>> data{kTypeName, "data"};
  Required<std::string> msg{kTypeName, "msg"};
  Required<bool> success{kTypeName, "success"};

  static constexpr std::tuple kFields{
      Field{"code", &DeviceListResponseEntity::code},
      Field{"data", &DeviceListResponseEntity::data},
      Field{"msg", &DeviceListResponseEntity::msg},
      Field{"success", &DeviceListResponseEntity::success},
  };
};

}  // namespace appcore::entities
