#include "Utils/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "Utils/device.hpp"
#include "common/process.hpp"
#include "support/shell_test_support.hpp"

namespace zyvra {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// The cases that need a Secret Service run inside the session that keychain_session.sh makes.
bool inSecretSession() { return ::getenv("ZYVRA_SECRET_SESSION") != nullptr; }

// secret-tool's output for the device item (its input is empty), or none when it fails.
std::optional<std::string> secretTool(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "secret-tool");
  for (const char* part : {"service", "com.zyvra.zyvra-mac.keychain", "key", "MACUUID"}) {
    argv.emplace_back(part);
  }
  auto result = tarvonic::common::run_process(argv, 20s);
  if (!result || !result->success()) return std::nullopt;
  return result->output;
}

std::optional<std::string> noPlatform() { return std::nullopt; }

TEST(KeychainSessionTest, ANewUuidIsStoredWhereSecretToolSeesItAndIsReadBack) {
  if (!inSecretSession()) GTEST_SKIP() << "runs in the keychain session test";
  SecretServiceKeychain keychain(std::string(Device::kKeychainService));
  EXPECT_EQ(keychain.get(Device::kUuidKey), std::nullopt);
  const auto first = Device::getUUID(noPlatform, keychain);
  EXPECT_EQ(secretTool({"lookup"}), first);
  EXPECT_EQ(Device::getUUID(noPlatform, keychain), first);

  // An item holding the empty text, stored by another program, is replaced.
  ASSERT_EQ(secretTool({"store", "--label=emptied"}), "");
  EXPECT_EQ(keychain.get(Device::kUuidKey), "");
  const auto replaced = Device::getUUID(noPlatform, keychain);
  EXPECT_NE(replaced, first);
  EXPECT_TRUE(std::regex_match(replaced, std::regex("[0-9A-F-]{36}")));
  EXPECT_EQ(secretTool({"lookup"}), replaced);
}

TEST(KeychainTest, ABusThatNeverAnswersIsAFailedReadWithinTheBound) {
  TempFolder temp;
  const auto socketPath = (temp / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath);

  SecretServiceKeychain keychain("com.zyvra.test.keychain", 300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(keychain.get("MACUUID"), std::nullopt);
  EXPECT_FALSE(keychain.set("value", "MACUUID"));
  // Two calls of 300 ms; a hang would have lasted minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ::close(listener);
}

}  // namespace
}  // namespace zyvra
