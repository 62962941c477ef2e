/*
 * Runs the report collection on temporary folder trees and compares the names that end up in the
 * destination. ReportTree supplies the folders and sets file ages, since the choice under a limit
 * goes by modification time. The completion arrives on the main queue, so a test has to drain that
 * queue before it looks at the result; collect does this for most cases.
 */
#include "Utils/diagnostic_reporter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <Dispatch/main_queue.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "support/shell_test_support.hpp"

namespace zyvra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using DiagnosticReporter::ReportFolders;
using testing_support::TempFolder;
using testing_support::writeText;

// Report trees whose files have the modification times the test gives them.
class ReportTree {
 public:
  // The destination exists from the start, so collected() can list it even when nothing was
  // copied.
  ReportTree() { fs::create_directories(destination()); }
  fs::path system() const { return temp_ / "var/crash"; }
  fs::path user() const { return temp_ / "home/.local/state/zyvra/DiagnosticReports"; }
  fs::path destination() const { return temp_ / "config/DiagnosticReports"; }
  ReportFolders folders() const { return {system(), user(), destination()}; }

  // `count` reports named prefix0 .. prefixN, the later ones newer, `age` hours old at the
  // newest; the content names the folder.
  void add(const fs::path& folder, const std::string& prefix, int count, int age = 0) {
    for (int i = 0; i < count; ++i) {
      // For 12 reports with age 10, report 0 is 21 hours old and report 11 is 10 hours old.
      addOne(folder, prefix + std::to_string(i) + ".crash", age + count - 1 - i);
    }
  }
  void addOne(const fs::path& folder, const std::string& name, int hoursOld) {
    // The text is the source folder's path, which later tells which of two files with the same
    // name was copied. The time is set after the write, which would otherwise reset it.
    writeText(folder / name, folder.string());
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - hoursOld * 1h);
  }

  std::set<std::string> collected() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(destination())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  TempFolder temp_;
};

// The range is half open: from 2 to 12 gives the names with 2 up to 11.
std::set<std::string> named(const std::string& prefix, int from, int to) {
  std::set<std::string> names;
  for (int i = from; i < to; ++i) names.insert(prefix + std::to_string(i) + ".crash");
  return names;
}

std::set<std::string> joined(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Runs one collection and waits for its one completion on the main queue.
void collect(const ReportTree& tree, std::optional<int> maxCount) {
  std::atomic<int> completions = 0;
  // A completion on the main queue adds 1 and one elsewhere adds 100, so the final comparison with
  // 1 checks both the number of calls and where they ran.
  DiagnosticReporter::moveDiagnosticReportsFiles(
      maxCount, [&] { completions += dispatch::mainQueue()->isCurrent() ? 1 : 100; },
      [&tree] { return tree.folders(); });
  ASSERT_TRUE(dispatch::mainQueue()->drainUntil([&] { return completions > 0; }, 10s));
  // A second drain gives a surplus completion already queued the chance to run and be counted.
  dispatch::mainQueue()->drain();
  EXPECT_EQ(completions, 1);
}

TEST(DiagnosticReporterTest, SystemReportsComeFirstAndTheNewestWithinEachFolder) {
  struct Case {
    int system, user;
    std::optional<int> limit;
    std::set<std::string> expected;
  } cases[] = {
      // The user's reports are newer, yet the system's go first.
      {12, 3, 10, joined(named("zyvra-sys", 2, 12), {})},
      {4, 9, 10, joined(named("zyvra-sys", 0, 4), named("zyvra-user", 3, 9))},
      {4, 5, 10, joined(named("zyvra-sys", 0, 4), named("zyvra-user", 0, 5))},
      {12, 3, 0, joined(named("zyvra-sys", 0, 12), named("zyvra-user", 0, 3))},
      {12, 3, std::nullopt, joined(named("zyvra-sys", 0, 12), named("zyvra-user", 0, 3))},
      {12, 3, -1, joined(named("zyvra-sys", 0, 12), named("zyvra-user", 0, 3))},
      {0, 0, 10, {}},
  };
  for (const auto& c : cases) {
    ReportTree tree;
    // The newest system report is 10 hours old and the oldest user report at most 8, so an order
    // by time alone would fail these cases.
    tree.add(tree.system(), "zyvra-sys", c.system, 10);
    tree.add(tree.user(), "zyvra-user", c.user);
    // The newest file of all, but without the product word; it must neither be copied nor use up a
    // place.
    tree.addOne(tree.system(), "other-program.crash", 0);
    collect(tree, c.limit);
    EXPECT_EQ(tree.collected(), c.expected)
        << c.system << " system, " << c.user << " user, limit " << c.limit.value_or(-99);
  }
}

TEST(DiagnosticReporterTest, TheProductWordMatchesInAnyCaseAnywhereInTheName) {
  ReportTree tree;
  // The third name has no .crash ending and still qualifies; "zyvr.crash" lacks one letter of the
  // word and does not.
  for (const char* name : {"Zyvra.crash", "_usr_bin_ZYVRA.1000.crash", "com.zyvra.zyvra-mac.Helper",
                           "zyvr.crash", "crash.log"}) {
    tree.addOne(tree.user(), name, 1);
  }
  collect(tree, std::nullopt);
  EXPECT_EQ(tree.collected(), (std::set<std::string>{"Zyvra.crash", "_usr_bin_ZYVRA.1000.crash",
                                                     "com.zyvra.zyvra-mac.Helper"}));
}

TEST(DiagnosticReporterTest, ASharedNameKeepsTheSystemsReportAndStaleEntriesGo) {
  ReportTree tree;
  tree.addOne(tree.system(), "zyvra.crash", 5);
  // The user's file is the newer one, so the system's can only win by its folder.
  tree.addOne(tree.user(), "zyvra.crash", 0);
  writeText(tree.destination() / "stale.txt", "old");
  // A folder with content, so emptying the destination has to remove whole trees.
  writeText(tree.destination() / "old-folder/inner", "old");
  collect(tree, 10);
  EXPECT_EQ(tree.collected(), std::set<std::string>{"zyvra.crash"});
  EXPECT_EQ(testing_support::readText(tree.destination() / "zyvra.crash"), tree.system().string());
}

// The system folder is writable by everyone: what another user puts there under a qualifying
// name (a link to one of our files, a folder, a report of theirs) never enters the bundle.
TEST(DiagnosticReporterTest, OnlyTheUsersOwnRegularFilesAreCopiedAndLinksAreNotFollowed) {
  ReportTree tree;
  tree.addOne(tree.system(), "zyvra-real.crash", 1);
  const fs::path secret = tree.user().parent_path() / "secret.txt";
  writeText(secret, "the user's private file");
  fs::create_directories(tree.system());
  fs::create_symlink(secret, tree.system() / "zyvra-link.crash");
  fs::create_directory_symlink(tree.user().parent_path(), tree.system() / "zyvra-dir-link");
  writeText(tree.system() / "zyvra-folder/inner.crash", "a folder");
  // Only root can give a file to another owner, so that part of the test depends on who runs it.
  const bool root = ::geteuid() == 0;
  if (root) {
    tree.addOne(tree.system(), "zyvra-foreign.crash", 1);
    ASSERT_EQ(::chown((tree.system() / "zyvra-foreign.crash").c_str(), 65534, 65534), 0);
  }
  collect(tree, std::nullopt);
  EXPECT_EQ(tree.collected(), std::set<std::string>{"zyvra-real.crash"});
  for (const auto& entry : fs::directory_iterator(tree.destination())) {
    // symlink_status looks at the entry itself; a check that followed links would miss a copied
    // one.
    EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << entry.path();
  }
  // Comes last, so that the link and folder checks above have run even where the test is then
  // marked as skipped.
  if (!root) GTEST_SKIP() << "a report of another user needs root to make";
}

TEST(DiagnosticReporterTest, NothingToCopyStillEmptiesAndMissingFoldersContributeNothing) {
  ReportTree tree;
  // With no report to copy, the old content must go all the same.
  writeText(tree.destination() / "stale.crash", "old");
  collect(tree, 10);
  EXPECT_TRUE(tree.collected().empty());
  // The missing source folders were made on the way.
  EXPECT_TRUE(fs::is_directory(tree.system()));
  EXPECT_TRUE(fs::is_directory(tree.user()));
}

TEST(DiagnosticReporterTest, WithoutADestinationNothingIsTouchedAndTheCompletionRuns) {
  ReportTree tree;
  tree.addOne(tree.system(), "zyvra.crash", 1);
  std::atomic<int> completions = 0;
  DiagnosticReporter::moveDiagnosticReportsFiles(
      10, [&] { ++completions; },
      [&tree] {
        // The tree's own destination folder exists but is not named here, so it must stay empty.
        return ReportFolders{tree.system(), tree.user(), std::nullopt};
      });
  ASSERT_TRUE(dispatch::mainQueue()->drainUntil([&] { return completions > 0; }, 10s));
  EXPECT_TRUE(fs::exists(tree.system() / "zyvra.crash"));
  EXPECT_TRUE(tree.collected().empty());
}

TEST(DiagnosticReporterTest, PrepareReportsReturnsOnceTheCompletionRanOnTheMainQueue) {
  ReportTree tree;
  tree.add(tree.system(), "zyvra-sys", 12);
  std::atomic<bool> returned = false;
  std::atomic<bool> answered = false;
  // The call blocks until its completion has run on the main queue, which this thread drains; made
  // from here, it would hold up the very queue it waits for.
  std::thread caller([&] {
    answered = DiagnosticReporter::prepareReports(10s, [&tree] { return tree.folders(); });
    // Set after the answer, so once this is true the answer is final.
    returned = true;
  });
  // The main queue is not drained yet: the caller must still be waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(dispatch::mainQueue()->drainUntil([&] { return returned.load(); }, 10s));
  caller.join();
  EXPECT_TRUE(answered);
  // Twelve reports went in and ten came out: prepareReports applies a limit of ten itself.
  EXPECT_EQ(tree.collected().size(), 10u);
}

}  // namespace
}  // namespace zyvra
