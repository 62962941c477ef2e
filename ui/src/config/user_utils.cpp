/*
 * Holds the signed-in user's record in memory and moves it to and from its encrypted file.
 * checkUserLogin goes from file to memory, updateUserInfoFile from memory to file. Assigning to
 * userModule() writes nothing to disk, so whoever sets a record has to call updateUserInfoFile as
 * well; refreshToken and clearUserCache handle both sides themselves. The state sits in
 * function-local statics, and PathConstant::init must have run before the file is used.
 */
#include "config/user_utils.hpp"

#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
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
  bool changed = false;
  userModule().modifySilently([&](Record& record) {
    // A record without a token compares unequal to any string, so it receives the new one; an
    // equal token ends here and saves a write.
    if (!record || record->token == token) return;
    record->token = std::move(token);
    changed = true;
  });
  // The write waits until the change is complete, because updateUserInfoFile reads the record
  // again through value().
  if (changed) updateUserInfoFile();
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

namespace {

// The record held in `cipher`, or none when it is not one with a token.
UserUtils::Record decodeStored(const std::string& cipher) {
  std::string json;
  try {
    json = tools::EncryptUtils::aesDecrypt(cipher);
  } catch (const tools::EncryptError&) {
    return std::nullopt;
  }
  // Empty text is what updateUserInfoFile encrypts when no record is held.
  if (json.empty()) return std::nullopt;
  // The last argument turns parse exceptions off: malformed text comes back as a discarded value,
  // tested next.
  const auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  try {
    auto record = appcore::entities::UserInfoResponseData::fromJson(parsed);
    if (!record.token || record.token->empty()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isBase64(const std::string& text) {
  try {
    // The decoded bytes are dropped; only whether decoding throws matters.
    tools::EncryptUtils::decodeBase64(text);
    return true;
  } catch (const tools::EncryptError&) {
    return false;
  }
}

}  // namespace

bool UserUtils::checkUserLogin() {
  if (userModule().value()) return true;
  std::string stored = tools::FileUtils::readFile(PathConstant::userInfoFilePath());
  if (stored.empty()) return false;
  // Plain JSON starts with "{", which is not a Base64 character, so a failed decode marks text
  // that still has to be encrypted.
  if (!isBase64(stored)) {
    stored = tools::EncryptUtils::aesEncryptWithKey(stored);
    tools::FileUtils::writeFile(stored, PathConstant::userInfoFilePath());
  }
  Record record = decodeStored(stored);
  if (!record) return false;
  // Listeners run during this assignment, before the remembered account and password are loaded
  // below.
  userModule() = std::move(record);
  rememberedAccount() = LocalStorage::getString(StorageKeys::account);
  rememberedPassword() = LocalStorage::getString(StorageKeys::password);
  return true;
}

void UserUtils::clearUserCache(const std::function<void()>& resetSelectedLocation) {
  userModule() = Record{};
  ConnectUtils::clearCache();
  // This leaves the file truly empty, not holding the encryption of "", and checkUserLogin stops
  // early on that.
  tools::FileUtils::writeFile("", PathConstant::userInfoFilePath());
  try {
    LocalStorage::remove(StorageKeys::selectedLocation);
  } catch (const std::exception&) {
    // the preference file cannot be written: the rest of the wipe still runs
  }
  if (resetSelectedLocation) resetSelectedLocation();
  ConnectUtils::clearConfig();
}

bool UserUtils::hasPassword() {
  const auto& record = userModule().value();
  // A record whose pwdIsNull is unset counts as having a password.
  return record && !record->pwdIsNull.value_or(false);
}

std::string& UserUtils::rememberedAccount() {
  static std::string text;
  return text;
}

std::string& UserUtils::rememberedPassword() {
  static std::string text;
  return text;
}

}  // namespace appcore::config
