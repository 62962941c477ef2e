// The `tarvonic` command: a thin driver over the core for tests and the main job.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/loader.hpp"
#include "common/version.hpp"
#include "context/thread_cache_tunable.hpp"
#include "run_command.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;
constexpr int kExitConfig = 78;

constexpr std::string_view kUsage =
    "usage: tarvonic version\n"
    "       tarvonic check -c FILE [-k KEY]\n"
    "       tarvonic run -c FILE -d HOME [-k KEY]\n";

int usage() {
  std::fputs(kUsage.data(), stderr);
  return kExitUsage;
}

// Loads the file exactly as the start-up does: decryption, outbounds, rule targets.
int check(const std::vector<std::string_view>& args) {
  std::string path;
  std::string key;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" && i + 1 < args.size()) {
      path = std::string(args[++i]);
    } else if (args[i] == "-k" && i + 1 < args.size()) {
      key = std::string(args[++i]);
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();
  auto config = tarvonic::app::load_config(path, key);
  if (!config) {
    const auto& error = config.error();
    if (error.kind() == tarvonic::app::ConfigError::Kind::IoError) {
      std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), error.text().c_str());
    } else {
      std::fprintf(stderr, "%s\n", error.text().c_str());
    }
    return kExitConfig;
  }
  std::puts("configuration ok");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory a burst of connections used goes back to the system (see the header).
  tarvonic::restart_without_thread_cache(argv);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "version") {
    std::printf("%.*s\n", static_cast<int>(tarvonic::kCoreVersion.size()),
                tarvonic::kCoreVersion.data());
    return kExitOk;
  }
  if (args[0] == "check") return check({args.begin() + 1, args.end()});
  if (args[0] == "run") return run_command({args.begin() + 1, args.end()});
  return usage();
}
