#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

// Turns the UI library's configuration text into the file the tunnel core reads.
namespace zyvra {

// Where the prepared file goes and what is put into it; tests inject each part.
struct ConfigPreparation {
  std::function<std::optional<std::filesystem::path>()> configFile;     // tarvonic.toml
  std::function<std::optional<std::filesystem::path>()> decryptedCopy;  // the debug copy
  std::function<std::optional<std::string>()> primaryInterface;
  std::function<bool()> debugMode;

  // PathUtil's files and the shared preference "ui.debugMode"; the primary interface is the
  // application's notifier, which the shell sets, none until then.
  static ConfigPreparation standard();
};

// A failure of the configuration package (parser, writer, encryption), with its description.
class ConfigPackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a preparation with this key and IV encrypts the file: both present and non-empty.
bool sealsConfig(const std::optional<std::string>& key, const std::optional<std::string>& iv);

// Parses the text, puts the primary interface in and drops the descriptor, and writes the file
// once: encrypted when key and IV are both non-empty, plain otherwise. Throws HelperError or
// ConfigPackageError; on any failure the previous file stays. Returns the file's path.
std::filesystem::path prepareTarvonicConfig(const ConfigPreparation& preparation,
                                            const std::optional<std::string>& text,
                                            const std::optional<std::string>& key,
                                            const std::optional<std::string>& iv);

}  // namespace zyvra
