/*
 * Checks how the helper's command line is turned into a mode, a process id and a set of folders.
 * Each test goes through parse(), which puts a program path in front as a real argv has it, and
 * then asks the resulting options. The folder options are taken out first, wherever they stand, so
 * the mode and the process id are read from what is left. The number parser is also tested by
 * itself, since it accepts values that are no usable process id.
 */
#include "helper_options.hpp"

#include <gtest/gtest.h>

namespace zyvra::daemon {
namespace {

HelperOptions parse(std::vector<std::string> args) {
  // The pointers borrow from args, which stays alive and unchanged until this function returns.
  std::vector<const char*> argv{"/usr/local/libexec/zyvra/com.zyvra.zyvra-mac.Helper"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return HelperOptions::parse(static_cast<int>(argv.size()), argv.data());
}

// The mode needs the exact word "uninstall" as the first argument left. Text that is no number, or
// a number below 1, gives no process id but keeps the mode. Of "7" and "9" the later one counts.
TEST(HelperOptionsTest, CommandLineChoosesTheModeAndTheProcess) {
  const struct {
    std::vector<std::string> args;
    bool uninstall;
    std::optional<pid_t> pid;
  } cases[] = {
      {{}, false, std::nullopt},
      {{"uninstall"}, true, std::nullopt},
      {{"uninstall", "123"}, true, 123},
      {{"uninstall", "+123"}, true, 123},
      {{"uninstall", "abc"}, true, std::nullopt},
      {{"uninstall", ""}, true, std::nullopt},
      {{"uninstall", "0"}, true, std::nullopt},
      {{"uninstall", "-5"}, true, std::nullopt},
      {{"uninstall", "+"}, true, std::nullopt},
      {{"uninstall", "12a"}, true, std::nullopt},
      {{"uninstall", " 12"}, true, std::nullopt},
      {{"uninstall", "2147483647"}, true, 2147483647},
      {{"uninstall", "2147483648"}, true, std::nullopt},
      {{"uninstall", "7", "9"}, true, 9},
      {{"Uninstall", "7"}, false, std::nullopt},
      {{"-uninstall", "7"}, false, std::nullopt},
      {{"uninstal", "7"}, false, std::nullopt},
      {{"7", "uninstall"}, false, std::nullopt},
      // The folder options are out before the command line is read.
      {{"--state-dir=/s", "uninstall", "--runtime-dir=/r", "42", "--install-root=/i"}, true, 42},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += "[" + arg + "]";
    const auto options = parse(c.args);
    EXPECT_EQ(options.uninstallMode(), c.uninstall) << line;
    // Outside uninstall mode the process id is not compared, so the empty pid in those rows claims
    // nothing.
    if (c.uninstall) {
      EXPECT_EQ(options.uninstallPid(), c.pid) << line;
    }
  }
}

// Signs, zero and leading zeros are fine here. One step past the 32-bit range gives no value
// instead of wrapping round.
TEST(HelperOptionsTest, SignedNumbers) {
  EXPECT_EQ(parseInt32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parseInt32("-2147483649"), std::nullopt);
  EXPECT_EQ(parseInt32("+0"), 0);
  EXPECT_EQ(parseInt32("-"), std::nullopt);
  EXPECT_EQ(parseInt32("00042"), 42);
  EXPECT_EQ(parseInt32("4 2"), std::nullopt);
}

TEST(HelperOptionsTest, FoldersAndInstalledFilesFollowTheOptions) {
  const auto plain = parse({});
  EXPECT_EQ(plain.socketPath(), "/run/com.zyvra.zyvra-mac.Helper/helper.sock");
  EXPECT_EQ(plain.stateFolder(), "/var/lib/com.zyvra.zyvra-mac.Helper");
  EXPECT_EQ(plain.installed("/usr/bin/systemctl"), "/usr/bin/systemctl");
  EXPECT_TRUE(plain.optionArguments().empty());

  const auto rooted =
      parse({"--runtime-dir=/t/run", "--state-dir=/t/state", "--install-root=/t/root"});
  EXPECT_EQ(rooted.socketPath(), "/t/run/helper.sock");
  EXPECT_EQ(rooted.workingFolder(), "/t/run");
  EXPECT_EQ(rooted.stateFolder(), "/t/state");
  // The install root goes in front of the whole absolute path.
  EXPECT_EQ(rooted.installed("/usr/bin/systemctl"), "/t/root/usr/bin/systemctl");
  // Passed on as given, so that the uninstall process finds the same files.
  EXPECT_EQ(rooted.optionArguments(),
            (std::vector<std::string>{"--runtime-dir=/t/run", "--state-dir=/t/state",
                                      "--install-root=/t/root"}));
  // Just the program path is left once the three options are taken out.
  EXPECT_EQ(rooted.arguments.size(), 1u);
}

}  // namespace
}  // namespace zyvra::daemon
