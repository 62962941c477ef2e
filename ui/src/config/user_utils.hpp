#pragma once

// The signed-in user's record: in memory as an observable, on disk as the encrypted user file.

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
  // Changes the token held in memory; tells nobody and leaves the file alone.
  static void refreshToken(std::string token);
  // Writes the user file (0600) from the record held: the encryption of its JSON text, or of ""
  // without a record.
  static void updateUserInfoFile();
  // The per-user key of the record held.
  static std::optional<std::string> getAESSecret();
};

}  // namespace appcore::config
