/*
 * Turns configuration text into the tunnel's file: it parses the text, sets the interface name,
 * clears the descriptor, converts the result back to TOML and writes it plain or encrypted. The
 * surroundings come in through ConfigPreparation's functions, and an unset one counts as giving no
 * value. Every check and conversion comes before the first write, so bad input leaves the existing
 * file alone.
 */
#include "Utils/config_preparer.hpp"

#include <AppleExtension/user_defaults.hpp>
#include <TarvonicConfig/config_file.hpp>
#include <TarvonicConfigCrypto/config_crypto.hpp>
#include <TarvonicConfigTOML/config_toml.hpp>
#include <system_error>

#include "Utils/helper_manager.hpp"
#include "Utils/path_util.hpp"
#include "Utils/routine_log.hpp"

namespace zyvra {
namespace tc = tarvonic_config;
namespace {

// Turns a failed Result into an exception, so the steps below can be written in sequence. The
// constexpr test leaves out the return for Result<void>, which has no value to move.
template <class T>
T orThrow(tc::Result<T> result) {
  if (!result) throw ConfigPackageError(result.error().description());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Never fails: the copy is only for inspection.
void writeDecryptedCopy(const ConfigPreparation& preparation, const std::string& plain) {
  auto copy = preparation.decryptedCopy ? preparation.decryptedCopy() : std::nullopt;
  if (!copy) return;
  std::error_code ec;
  std::filesystem::create_directories(copy->parent_path(), ec);
  if (ec) return;
  if (preparation.debugMode && preparation.debugMode()) {
    (void)tc::replaceFile(*copy, plain);
  } else {
    // With debug mode off, a copy left from an earlier debug run is deleted the next time a sealed
    // file is prepared.
    std::filesystem::remove(*copy, ec);
  }
}

}  // namespace

ConfigPreparation ConfigPreparation::standard() {
  ConfigPreparation preparation;
  preparation.configFile = [] { return PathUtil::tarvonicConfigPath(); };
  preparation.decryptedCopy = [] { return PathUtil::tarvonicConfigPath_decrypted(); };
  // Gives none, so a caller has to replace it; otherwise preparation stops at the interface check.
  preparation.primaryInterface = [] { return std::optional<std::string>(); };
  preparation.debugMode = [] {
    auto value = apple_extension::UserDefaults::standard().object("ui.debugMode");
    // A missing or non-boolean preference counts as off.
    return value && value->is_boolean() && value->get<bool>();
  };
  return preparation;
}

bool sealsConfig(const std::optional<std::string>& key, const std::optional<std::string>& iv) {
  // Looks at presence only. A value of the wrong length still counts as a wish to encrypt, so it
  // ends in an error rather than in a plain file.
  return key && iv && !key->empty() && !iv->empty();
}

std::filesystem::path prepareTarvonicConfig(const ConfigPreparation& preparation,
                                            const std::optional<std::string>& text,
                                            const std::optional<std::string>& key,
                                            const std::optional<std::string>& iv) {
  auto file = preparation.configFile ? preparation.configFile() : std::nullopt;
  if (!file) {
    throw HelperError(HelperError::Kind::vpnConfPathBuildFailed,
                      "PathUtil tarvonicConfigPath is nil");
  }
  if (!text || text->empty()) throw HelperError(HelperError::Kind::vpnConfigNotExist);
  auto config = orThrow(tc::parse(std::string_view(*text)));
  auto name = preparation.primaryInterface ? preparation.primaryInterface() : std::nullopt;
  if (!name || name->empty()) {
    throw HelperError(HelperError::Kind::vpnConfPathBuildFailed, "can not get primaryInterface");
  }
  config.interfaceName = *name;
  // A descriptor in the incoming text must not reach the file; the interface is given by name
  // instead.
  config.tunFd.reset();
  logRoutine(logger_kit::Level::info, "HelperManager", "prepareTarvonicConfig(_:)",
             "inject interfaceName: " + *name + " to TOML file");

  auto plain =
      orThrow(tc::convert(config, tc::ConversionFormat::toml, tc::FormatOptions::defaults));
  if (!sealsConfig(key, iv)) {
    orThrow(tc::writeConifgStr(plain, *file, true, tc::TextEncoding::utf8));
    return *file;
  }
  // Sealed in memory and written once, so no plain file with the token is ever left behind.
  orThrow(tc::checkKeyAndIV(*key, *iv));
  auto sealed = orThrow(tc::aes128Encrypt(plain, *key, *iv));
  orThrow(tc::replaceFile(*file, sealed));
  // Comes last, so the inspection copy is touched only once the sealed file is in place.
  writeDecryptedCopy(preparation, plain);
  return *file;
}

}  // namespace zyvra
