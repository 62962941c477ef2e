// The units must name what the daemon, the installer and the client take from the layout.
#include <algorithm>
#include <sstream>

#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

const fs::path kUnits = fs::path(HELPER_UNITS_DIR);

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> result;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') result.push_back(line);
  }
  return result;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(UnitsTest, UnitsMatchTheLayout) {
  const auto socket = lines(kUnits / fs::path(std::string(ipc::kSocketUnitPath)).filename());
  EXPECT_TRUE(has(socket, "ListenStream=" + std::string(ipc::kSocketPath)));
  EXPECT_TRUE(has(socket, "DirectoryMode=0711"));
  EXPECT_TRUE(has(socket, "SocketMode=0666"));

  const auto service = lines(kUnits / fs::path(std::string(ipc::kServiceUnitPath)).filename());
  EXPECT_TRUE(has(service, "ExecStart=" + std::string(ipc::kHelperExecutablePath)));
  EXPECT_TRUE(has(service, "Restart=on-failure"));
  EXPECT_TRUE(has(service, "WantedBy=multi-user.target"));
  // It would delete the socket's folder whenever the service stops.
  for (const auto& line : service) EXPECT_FALSE(line.starts_with("RuntimeDirectory")) << line;
}

}  // namespace
}  // namespace zyvra::daemon::testing
