#pragma once

// The signed-in user's record: in memory as an observable, on disk as the encrypted user file.

#include <functional>
#include <optional>
#include <string>

#include "entities/account_entities.hpp"
#include "tools/observable.hpp"

namespace appcore::config {

struct UserUtils {
  using Record = std::optional<appcore::entities::UserInfoResponseData>;

  // None until a user signs in or a stored record is loaded.
  static tools::Observable<Record>& userModule();
  // The record's token; "" without a record or a token.
  static std::string getToken();
  // Changes the token held and writes the user file at once (the back end has dropped the old
  // token, so a restart must not bring it back); tells nobody. Nothing without a record.
  static void refreshToken(std::string token);
  // Writes the user file (0600) from the record held: the encryption of its JSON text, or of ""
  // without a record.
  static void updateUserInfoFile();
  // The per-user key of the record held.
  static std::optional<std::string> getAESSecret();

  // True when a record with a token is held or stored. A stored record in plain JSON is
  // rewritten encrypted; a file that does not decrypt to a record with a token means no user.
  // Loading a record also loads the remembered e-mail and password.
  static bool checkUserLogin();
  // Wipes the signed-in user's data: the record, the connect caches, the user file (emptied),
  // the chosen exit location (preference removed, then `resetSelectedLocation`) and the core's
  // configuration file (emptied). The remembered e-mail and password stay.
  static void clearUserCache(const std::function<void()>& resetSelectedLocation = {});
  // A record is held and its pwdIsNull is not true.
  static bool hasPassword();

  // The remembered sign-in e-mail and the remembered password as stored (encrypted Base64).
  static std::string& rememberedAccount();
  static std::string& rememberedPassword();
};

}  // namespace appcore::config
