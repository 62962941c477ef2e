/*
 * Runs ScriptRunner::runPrivilegedShellScript with a small bash program in place of the real
 * elevator, so no test needs privileges. FakeElevator writes that program into its own temporary
 * folder, and its settings() point the runner at it. The tests then read what the program
 * recorded, or catch the ScriptError and compare its kind and text. TMPDIR leads to a folder of
 * the test's own, which shows whether the runner leaves files behind.
 */
#include "Utils/script_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/shell_test_support.hpp"

namespace zyvra {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempFolder;
using testing_support::writeText;

// A stand-in for pkexec: notes its arguments and its input, then runs the command as the user,
// or exits with the status it was made with.
class FakeElevator {
 public:
  // The arguments are noted one per line. In the passing form, tee copies the input while feeding
  // it to the command; the command is last in the pipeline, so its exit status becomes the
  // elevator's.
  explicit FakeElevator(std::optional<int> refuseWith = std::nullopt) {
    std::string body = "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + (temp_ / "argv").string() + "'\n";
    if (refuseWith) {
      // The input is read to its end before exiting, so the runner does not meet a closed pipe
      // while it is still writing the script.
      body +=
          "cat > /dev/null\necho 'Error executing command as another user: Not authorized' "
          ">&2\nexit " +
          std::to_string(*refuseWith) + "\n";
    } else {
      body += "tee '" + (temp_ / "stdin").string() + "' | \"$@\"\n";
    }
    writeText(path(), body);
    // A newly written file has no execute permission, and without it the runner could not start
    // the program.
    fs::permissions(path(), fs::perms::owner_all);
  }
  fs::path path() const { return temp_ / "pkexec"; }
  std::string argv() const { return readText(temp_ / "argv"); }
  std::string input() const { return readText(temp_ / "stdin"); }
  ScriptRunnerSettings settings() const {
    ScriptRunnerSettings settings;
    settings.elevator = path().string();
    settings.timeout = std::chrono::seconds(20);
    return settings;
  }

 private:
  TempFolder temp_;
};

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().string());
  return names;
}

class ScriptRunnerTest : public ::testing::Test {
 protected:
  // Declared before tmpdir_, so the folder exists when TMPDIR is set to it and is removed only
  // after TMPDIR has been restored.
  TempFolder tmp_;
  testing_support::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(ScriptRunnerTest, RunsBashOnStandardInputAndLeavesNoFile) {
  FakeElevator elevator;
  const fs::path marker = tmp_ / "ran";
  // Quotes, a dollar and a long body arrive as they were written.
  std::string script = "set -e\nname='it'\"s\"\necho \"$name\" > '" + marker.string() + "'\n";
  // Far more than the 64 KiB a Linux pipe holds by default, so the script cannot be handed over in
  // one write before anyone reads.
  script += "# " + std::string(200'000, 'x') + "\n";
  // Taken once the elevator exists. The listing does not descend into folders, so what the
  // elevator writes in its own folder makes no difference.
  const auto before = entries(tmp_.path());
  ScriptRunner::runPrivilegedShellScript(script, elevator.settings());
  // Bash joins 'it' and "s" into one word.
  EXPECT_EQ(readText(marker), "its\n");
  EXPECT_EQ(elevator.argv(), "/bin/bash\n-s\n");
  EXPECT_EQ(elevator.input(), script);
  auto after = entries(tmp_.path());
  after.erase(marker.string());
  EXPECT_EQ(after, before);
}

TEST_F(ScriptRunnerTest, FailuresCarryTheStatusAndTheEndOfStandardError) {
  struct Case {
    std::optional<int> refuse;
    std::string script;
    std::string information;
  } cases[] = {
      {126, "true\n", "exit status 126: Error executing command as another user: Not authorized"},
      {std::nullopt, "echo first >&2\necho 'rm: cannot remove' >&2\nexit 3\n",
       "exit status 3: first\nrm: cannot remove"},
  };
  for (const auto& c : cases) {
    FakeElevator elevator(c.refuse);
    try {
      ScriptRunner::runPrivilegedShellScript(c.script, elevator.settings());
      ADD_FAILURE() << "no error for " << c.script;
    } catch (const ScriptError& error) {
      EXPECT_EQ(error.kind(), ScriptError::Kind::executeAppleScriptFailed);
      EXPECT_EQ(error.information(), c.information);
      EXPECT_EQ(error.localizedDescription(), "execute AppleScript failed: " + c.information);
    }
  }
}

TEST_F(ScriptRunnerTest, KeepsOnlyTheEndOfALongErrorText) {
  FakeElevator elevator;
  auto settings = elevator.settings();
  // The last 16 bytes are eight of the a's and "THE-END" with its line end, 8 bytes more. The line
  // end is then dropped, which leaves 15 characters.
  settings.stderrTail = 16;
  try {
    ScriptRunner::runPrivilegedShellScript(
        "head -c 100000 /dev/zero | tr '\\0' a >&2; echo "
        "THE-END >&2; exit 1\n",
        settings);
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& error) {
    EXPECT_EQ(error.information(), "exit status 1: aaaaaaaaTHE-END");
  }
}

TEST_F(ScriptRunnerTest, AMissingElevatorIsAnInitFailure) {
  ScriptRunnerSettings settings;
  settings.elevator = (tmp_ / "no-such-pkexec").string();
  try {
    ScriptRunner::runPrivilegedShellScript("true\n", settings);
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& error) {
    // A program that cannot be started has its own kind, apart from a script that ran and failed.
    EXPECT_EQ(error.kind(), ScriptError::Kind::initAppleScriptFailed);
    EXPECT_STREQ(error.what(), "init AppleScript failed");
  }
}

TEST_F(ScriptRunnerTest, AScriptPastTheLimitIsKilledAndReported) {
  FakeElevator elevator;
  auto settings = elevator.settings();
  settings.timeout = std::chrono::milliseconds(300);
  try {
    // The text is written before the limit strikes, so it must still appear in the error, after
    // the limit. With exec, sleep takes the place of the script's bash instead of running as its
    // child.
    ScriptRunner::runPrivilegedShellScript("echo waiting >&2\nexec sleep 60\n", settings);
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& error) {
    EXPECT_EQ(error.kind(), ScriptError::Kind::executeAppleScriptFailed);
    EXPECT_EQ(error.information(), "no answer within 300 ms; waiting");
  }
}

}  // namespace
}  // namespace zyvra
