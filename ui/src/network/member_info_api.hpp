#pragma once

// The back-end sections that keep the signed-in user fresh: member information (with the
// refreshed token), the unread-ticket marker, and the user-info URL of the sign-in flow. Each
// section is a singleton holding its base URL; the user's token goes in "x-token".

#include <QCoroTask>
#include <optional>
#include <string>

#include "entities/account_entities.hpp"
#include "network/net_client.hpp"

namespace appcore::network {

class MemberInfoApi {
 public:
  static constexpr std::string_view kSection = "/member";
  static MemberInfoApi& instance();
  // A section of its own (tests): `base` is the section's base URL.
  MemberInfoApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  std::string memberInfoUrl() const { return base_ + "/getInfo"; }

  // True when the member information was fetched (and applied); else its msg is toasted.
  QCoro::Task<bool> refreshMemberInfo();
  // The member data, applied to the user record when `isUpdateUser`; none (and a toast) when the
  // call failed.
  QCoro::Task<std::optional<entities::MemberInfoData>> getMemberInfo(bool isUpdateUser = true);
  // The held record takes the data's non-empty "newToken"; listeners hear of it; the user file
  // is written again.
  static void updateUserInfo(const entities::MemberInfoData& data);

 private:
  QCoro::Task<NetResponse> request();

  std::string base_;
  NetClient& client_;
};

class WorkTicketApi {
 public:
  static constexpr std::string_view kSection = "/workTicket";
  static WorkTicketApi& instance();
  WorkTicketApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  std::string unreadUrl() const { return base_ + "/unread/query"; }
  // GlobalState.hasUnreadTicket := the answer's flag; false when the call failed.
  QCoro::Task<void> queryUnread();

 private:
  std::string base_;
  NetClient& client_;
};

struct BaseClientUserApi {
  static constexpr std::string_view kSection = "/clientUser";
  // NetUrl.baseUrl + "/clientUser/getInfo".
  static std::string getUserInfoUrl();
};

}  // namespace appcore::network
