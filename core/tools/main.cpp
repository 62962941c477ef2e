// The `tarvonic` command: a thin driver over the core for tests and the main job.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "common/version.hpp"
#include "run_command.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;
constexpr int kExitConfig = 78;

constexpr std::string_view kUsage =
    "usage: tarvonic version\n"
    "       tarvonic check -c FILE\n"
    "       tarvonic run -c FILE -d HOME [-k KEY]\n";

int usage() {
  std::fputs(kUsage.data(), stderr);
  return kExitUsage;
}

int check(const std::vector<std::string_view>& args) {
  std::string path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" && i + 1 < args.size()) {
      path = std::string(args[++i]);
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), std::strerror(EISDIR));
    return kExitConfig;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return kExitConfig;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = tarvonic::app::Config::from_toml(text.str());
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().text().c_str());
    return kExitConfig;
  }
  std::puts("configuration ok");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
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
