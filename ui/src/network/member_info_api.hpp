#pragma once

// The back-end sections that keep the signed-in user fresh: member information (with the
// refreshed token), the unread-ticket marker, and the user-info URL of the sign-in flow. Each
// section is a singleton holding its base URL; the user's token goes in "x-token".

#include <QCoroTask>
#include <QFuture>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

  // True when the member information was fetched (and applied); else its msg is toasted. A call
  // while one is in flight joins it and ends with its result.
  QCoro::Task<bool> refreshMemberInfo();
  // The member data, applied to the user record when `isUpdateUser`; none (and a toast) when the
  // call failed.
  QCoro::Task<std::optional<entities::MemberInfoData>> getMemberInfo(bool isUpdateUser = true);
  // The held record takes the data's non-empty "newToken"; listeners hear of it; the user file
  // is written again.
  static void updateUserInfo(const entities::MemberInfoData& data);

 private:
  struct Fetched {
    bool ok = false;
    std::optional<entities::MemberInfoData> data;
  };
  // One request under the TokenGate, its new token applied before the gate opens again.
  QCoro::Task<Fetched> fetch(bool isUpdateUser);

  std::string base_;
  NetClient& client_;
  std::optional<QFuture<bool>> refreshing_;
};

class WorkTicketApi {
 public:
  static constexpr std::string_view kSection = "/workTicket";
  static WorkTicketApi& instance();
  WorkTicketApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  std::string unreadUrl() const { return base_ + "/unread/query"; }
  // GlobalState.hasUnreadTicket := the answer's flag; false when the call failed.
  QCoro::Task<void> queryUnread();

  // The ticket calls (request/api_classes.cpp). `create` posts to the API base's
  // "/v2/workTicket/create": text parts, then "vFile", then one "vImages" per image.
  QCoro::Task<NetResponse> create(std::string feedbackContent, std::string email,
                                  std::filesystem::path zip,
                                  std::vector<std::filesystem::path> images,
                                  std::int64_t zipConsume);
  // Query "content" and "orderId"; one "dururImage" part per image, none else.
  QCoro::Task<NetResponse> reply(std::string content, std::int64_t orderId,
                                 std::vector<std::filesystem::path> images);
  QCoro::Task<NetResponse> queryDesc(std::int64_t orderId);
  QCoro::Task<NetResponse> close(std::int64_t orderId);
  QCoro::Task<NetResponse> queryList();

 private:
  std::string base_;
  NetClient& client_;
};

struct BaseClientUserApi {
  static constexpr std::string_view kSection = "/clientUser";
  // NetUrl.baseUrl + "/clientUser/getInfo".
  static std::string getUserInfoUrl();

  // The signed-in user's calls (request/api_classes.cpp), each with "x-token".
  static BaseClientUserApi& instance();
  BaseClientUserApi(std::string base, NetClient& client)
      : base_(std::move(base)), client_(client) {}

  // The given token in "x-token", else the signed-in user's.
  QCoro::Task<NetResponse> getUserInfo(std::optional<std::string> token = std::nullopt);
  // Both passwords come encrypted.
  QCoro::Task<NetResponse> modifyPwd(std::string oldPwd, std::string newPwd);
  QCoro::Task<NetResponse> deleteAccount();
  // True on success; else the answer's msg is toasted.
  QCoro::Task<bool> checkRegionalAvailability();
  // The plain password, encrypted here.
  QCoro::Task<NetResponse> initPassword(std::string password);

 private:
  std::string base_;
  NetClient& client_;
};

}  // namespace appcore::network
