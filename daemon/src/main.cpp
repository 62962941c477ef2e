// The privileged daemon: the service, or with "uninstall" and a process id the removal of its
// own installation.

#include <signal.h>

#include <nlohmann/json.hpp>

#include "AppleExtension/bundle.hpp"
#include "context/thread_cache_tunable.hpp"
#include "helper_options.hpp"
#include "path_util.hpp"
#include "runner_helper.hpp"
#include "uninstaller.hpp"
#include "zyvra/helper_identity.hpp"
#include "zyvra/ipc/layout.hpp"

namespace {

// The daemon's bundle information, compiled in; the version is what the application compares
// with the daemon it carries.
zyvra::apple_extension::Bundle helperBundle() {
  const std::string identifier(zyvra::ipc::kHelperIdentifier);
  return zyvra::apple_extension::Bundle(nlohmann::json{
      {"CFBundleIdentifier", identifier},
      {"CFBundleName", identifier},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleShortVersionString", ZYVRA_HELPER_VERSION},
      {"CFBundleVersion", ZYVRA_HELPER_BUILD_NUMBER},
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Memory a burst of connections used goes back to the system (see the header).
  tarvonic::restart_without_thread_cache(argv);
  using namespace zyvra::daemon;
  // Writes to a closed peer fail with an error instead of ending the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  const auto options = HelperOptions::parse(argc, argv);
  zyvra::apple_extension::Bundle::setMain(helperBundle());
  PathUtil::setFolders(options.workingFolder(), options.stateFolder());

  if (options.uninstallMode()) Uninstaller(options).run();

  // Lives as long as the process, which ends through _exit.
  auto* helper = new RunnerHelper(options);
  helper->run();
}
