#include "helper_state.hpp"

#include <filesystem>

#include "AppleExtension/user_defaults.hpp"
#include "path_util.hpp"

namespace zyvra::daemon {
namespace {

apple_extension::UserDefaults defaults() {
  // Asking for the folder makes it, root's own, before the file is read or replaced there.
  return apple_extension::UserDefaults(std::filesystem::path(PathUtil::helperStatePath()) /
                                       HelperState::kFileName);
}

}  // namespace

bool HelperState::isHelperRunning() {
  const auto value = defaults().object(kIsHelperRunning);
  return value && value->is_boolean() && value->get<bool>();
}

bool HelperState::setHelperRunning(bool running) {
  auto store = defaults();
  const bool written = store.set(kIsHelperRunning, running);
  store.sync();
  return written;
}

}  // namespace zyvra::daemon
