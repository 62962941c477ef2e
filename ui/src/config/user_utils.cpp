#include "config/user_utils.hpp"

#include "config/path_constant.hpp"
#include "tools/encrypt_utils.hpp"
#include "tools/file_utils.hpp"

namespace appcore::config {

tools::Observable<UserUtils::Record>& UserUtils::userModule() {
  static tools::Observable<Record> record{Record{}};
  return record;
}

std::string UserUtils::getToken() {
  const auto& record = userModule().value();
  return record && record->token ? *record->token : std::string();
}

void UserUtils::refreshToken(std::string token) {
  userModule().modifySilently([&](Record& record) {
    if (record) record->token = std::move(token);
  });
}

void UserUtils::updateUserInfoFile() {
  const auto& record = userModule().value();
  const std::string json = record ? record->toJson().dump() : std::string();
  tools::FileUtils::writeFile(tools::EncryptUtils::aesEncryptWithKey(json),
                              PathConstant::userInfoFilePath());
}

std::optional<std::string> UserUtils::getAESSecret() {
  return tools::EncryptUtils::getAESSecret(userModule().value());
}

}  // namespace appcore::config
