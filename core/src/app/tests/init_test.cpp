/*
 * Exercises the start-up of the core: setting the configuration directory, installing logging,
 * opening the fake IP store and changing the log level later. A test body runs init and
 * set_log_level in a child process, and the parent then judges the exit code or signal, the
 * captured stdout and stderr, and the files left in temporary folders. Results have to travel that
 * way because what the child changes in its memory does not reach the parent. Log lines are looked
 * for in the child's stdout, while error texts are printed to its stderr by the body. In most
 * bodies 0 means success and other numbers tell the failed checks apart.
 */
#include "app/init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/path.hpp"
#include "dravik-tracing/format.hpp"
#include "dravik-tracing/panic.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "dravik/profile/cache_store.hpp"

namespace tarvonic::config {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::read_file;
using testing::run_in_child;
using testing::split_lines;
using testing::TempDir;

// config::init sets state for the whole process, so every case runs in a child of its own; the
// child's exit status names the first check that failed.
ChildResult in_fresh_process(const std::function<int()>& body) {
  // 100 stands apart from the small numbers the bodies return, and reports that a pipeline was in
  // place before the body began, which would make its results meaningless.
  return run_in_child([&] { return tracing::installed() ? 100 : body(); });
}

// Both options stay unset by default, so a plain config_with() asks for neither a log file nor a
// store. The level is Info throughout, which is why tests expect INFO lines but no DEBUG lines
// until set_log_level is called.
app::Config config_with(std::optional<std::string> log_path = std::nullopt,
                        std::optional<bool> store_fake_ip = std::nullopt) {
  app::Config config;
  config.tracing.log_path = std::move(log_path);
  config.profile.store_fake_ip = store_fake_ip;
  config.log_level = app::LogLevel::Info;
  return config;
}

// Counts by line, not by occurrence: a line that holds the part twice is returned once. The order
// of the text is kept.
std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
  std::vector<std::string> found;
  for (auto& line : split_lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST(ConfigInit, FirstLineNamesTheConfigurationDirectory) {
  TempDir home;
  // The name holds a double quote and a backslash, so the logged path shows whether both are
  // escaped. The folder is not created beforehand.
  fs::path dir = home.path() / "we\"ird\\dir";
  auto child = in_fresh_process([&] { return init(dir, config_with()) ? 0 : 1; });
  ASSERT_EQ(child.exit_code, 0) << child.err;
  auto lines = split_lines(child.out);
  ASSERT_EQ(lines.size(), 1u) << child.out;
  std::string quoted = tracing::quote_text(dir.string());
  EXPECT_EQ(quoted, "\"" + home.path().string() + "/we\\\"ird\\\\dir\"");
  // regex_match has to cover the whole line, so nothing may precede the timestamp. The pattern
  // leaves the path open with `.*`, and the ends_with check compares it literally, which spares
  // escaping its backslashes for the regex.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d  INFO )"
                           R"(tarvonic::common::path: core/src/app/init\.cpp:\d+: )"
                           R"(setting configuration directory: .*)")))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("setting configuration directory: " + quoted)) << lines[0];
}

// Two users' starts in turn in one daemon: nothing of the first start's home, log or store
// reaches the second, nor of the second's the third.
TEST(ConfigInit, EachStartGetsItsOwnDirectoryLogAndStore) {
  TempDir first;
  TempDir second;
  TempDir third;
  // The `logs` folder does not exist yet; the file can only be read back below if the start makes
  // the folder too.
  auto first_log = first.path() / "logs" / "core.log";
  auto second_log = second.path() / "logs" / "core.log";
  auto child = in_fresh_process([&] {
    if (!init(first.path(), config_with(first_log.string(), true))) return 1;
    TV_INFO("tarvonic::x", "during the first start");
    // This start leaves the store unset after one that had it, so a cache_store that is still
    // non-null below would be the first user's.
    if (!init(second.path(), config_with(second_log.string()))) return 2;
    if (common::config_dir() != second.path()) return 3;
    if (profile::cache_store() != nullptr) return 4;
    TV_INFO("tarvonic::x", "during the second start");
    if (!init(third.path(), config_with(std::nullopt, true))) return 5;
    if (common::config_dir() != third.path() || profile::cache_store() == nullptr) return 6;
    TV_INFO("tarvonic::x", "during the third start");
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0) << child.err;
  // All three directory lines reach stdout although two of the starts also had a log file, so the
  // file is an addition to stdout, not a replacement.
  EXPECT_EQ(lines_with(child.out, "setting configuration directory").size(), 3u) << child.out;
  const auto first_text = read_file(first_log);
  const auto second_text = read_file(second_log);
  EXPECT_EQ(lines_with(first_text, "during the first start").size(), 1u) << first_text;
  EXPECT_EQ(lines_with(first_text, "during the second start").size(), 0u) << first_text;
  EXPECT_EQ(lines_with(second_text, "during the second start").size(), 1u) << second_text;
  EXPECT_EQ(lines_with(second_text, "during the first start").size(), 0u) << second_text;
  EXPECT_EQ(lines_with(second_text, "during the third start").size(), 0u) << second_text;
  // Each start that asked for the store has it in its own home.
  EXPECT_TRUE(fs::exists(first.path() / "cache.dir" / "data.mdb"));
  EXPECT_FALSE(fs::exists(second.path() / "cache.dir"));
  EXPECT_TRUE(fs::exists(third.path() / "cache.dir" / "data.mdb"));
}

TEST(ConfigInit, LaterStartsChangeOnlyTheLevelForTheWholeProcess) {
  TempDir home;
  auto child = in_fresh_process([&] {
    if (!init(home.path(), config_with())) return 1;
    // Info is in force here, so this line must not appear; the exact count of messages below would
    // show it.
    TV_DEBUG("tarvonic::x", "core debug before");
    if (!set_log_level(app::LogLevel::Warn)) return 2;
    TV_INFO("tarvonic::x", "core info after warn");
    TV_WARN("tarvonic::x", "core warn after warn");
    // The config of this start says Info, yet its own directory line is still held back by the
    // level set before.
    if (!init(home.path() / "other", config_with())) return 3;
    if (!set_log_level(app::LogLevel::Debug)) return 4;
    TV_DEBUG("tarvonic::x", "core debug after debug");
    // The level applies to targets outside the core as well, so this library line is expected in
    // the output.
    TV_DEBUG("h2::client", "library debug after debug");
    if (!set_log_level(app::LogLevel::Error)) return 5;
    TV_WARN("tarvonic::x", "core warn after error");
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0) << child.err;
  std::vector<std::string> messages;
  // Cuts off timestamp, level and target, leaving the text from the source position on. A line
  // without ".cpp:" would make substr throw, because find then returns npos.
  for (auto& line : split_lines(child.out)) messages.push_back(line.substr(line.find(".cpp:")));
  // The second start's directory line is INFO, below the WARN then in force.
  ASSERT_EQ(messages.size(), 5u) << child.out;
  EXPECT_TRUE(messages[0].ends_with("setting configuration directory: " +
                                    tracing::quote_text(home.path().string())));
  EXPECT_TRUE(messages[1].ends_with(": core warn after warn"));
  EXPECT_TRUE(messages[2].ends_with(": Set new log level: DEBUG"));
  EXPECT_TRUE(messages[3].ends_with(": core debug after debug"));
  EXPECT_TRUE(messages[4].ends_with(": library debug after debug"));
  // The confirmations of WARN and ERROR were judged by their own filter and not written.
  EXPECT_EQ(lines_with(child.out, "Set new log level: WARN").size(), 0u);
  // Confirmations are written at INFO, so of the three changes only the one to DEBUG lets its own
  // confirmation through.
  EXPECT_EQ(lines_with(child.out, " INFO dravik_tracing::level: ").size(), 1u);
}

TEST(ConfigInit, SetLogLevelBeforeInitFails) {
  auto child = in_fresh_process([] {
    auto set = set_log_level(app::LogLevel::Debug);
    if (set) return 1;
    // The error text goes to stderr so that the parent can compare it; stdout must stay empty
    // because no pipeline exists yet.
    std::fputs(set.error().text().c_str(), stderr);
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.err, "should call config::init() first");
  EXPECT_EQ(child.out, "");
}

TEST(ConfigInit, StoreFakeIpOpensTheDatabaseInCacheDir) {
  TempDir home;
  auto child = in_fresh_process([&] {
    if (!init(home.path(), config_with(std::nullopt, true))) return 1;
    return profile::cache_store() != nullptr ? 0 : 2;
  });
  ASSERT_EQ(child.exit_code, 0) << child.err;
  auto cache_dir = home.path() / "cache.dir";
  ASSERT_TRUE(fs::is_directory(cache_dir));
  EXPECT_TRUE(fs::exists(cache_dir / "data.mdb"));
  // LMDB's own mdb_stat has to be able to open the folder, which proves more than the presence of
  // data.mdb: the file must be a readable database.
  EXPECT_EQ(testing::run_program({"mdb_stat", cache_dir.string()}), 0);
}

TEST(ConfigInit, WithoutStoreFakeIpNoCacheDirIsMade) {
  // An unset flag and an explicit false must behave alike. Each round gets a new home, so a folder
  // made in one cannot affect the other.
  for (std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(false)}) {
    TempDir home;
    auto child = in_fresh_process([&] {
      if (!init(home.path(), config_with(std::nullopt, flag))) return 1;
      return profile::cache_store() == nullptr ? 0 : 2;
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_FALSE(fs::exists(home.path() / "cache.dir"));
  }
}

TEST(ConfigInit, DatabaseThatCannotBeOpenedFailsEachStartThatAsksForIt) {
  TempDir home;
  // A regular file takes the name that the store's folder needs, so the store cannot be opened
  // there.
  std::ofstream(home.path() / "cache.dir") << "not a folder";
  auto child = in_fresh_process([&] {
    auto first = init(home.path(), config_with(std::nullopt, true));
    if (first) return 1;
    // Only the first failure is printed, which lets the parent check the start of stderr; the
    // second failing start is judged by its return value alone.
    std::fputs(first.error().chain_text().c_str(), stderr);
    // The log pipeline stands; a start without the store goes on, one with it fails again.
    if (init(home.path(), config_with(std::nullopt, true))) return 2;
    if (!init(home.path(), config_with())) return 5;
    if (!set_log_level(app::LogLevel::Info)) return 3;
    // After the failed starts and the one without a store, no store may be left behind.
    return profile::cache_store() == nullptr ? 0 : 4;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_TRUE(child.err.starts_with("initialize cache.dir failed: ")) << child.err;
  EXPECT_EQ(lines_with(child.out, "Set new log level: INFO").size(), 1u) << child.out;
}

TEST(ConfigInit, ConcurrentStartsEachSetUpTheirOwn) {
  TempDir home;
  auto child = in_fresh_process([&] {
    constexpr int kCallers = 8;
    // Shared by all callers, hence atomic. The total becomes the exit code, and with eight callers
    // it stays well below the 100 used by in_fresh_process.
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Each caller has its own folder, but the directory and store are process-wide, so a
        // caller can only check that some directory and store are present, not that they are its
        // own.
        auto dir = home.path() / std::to_string(i);
        // Every caller returns only once a whole set-up is done: the store is never missing.
        if (!init(dir, config_with(std::nullopt, true)) || !common::config_dir() ||
            profile::cache_store() == nullptr || !set_log_level(app::LogLevel::Info)) {
          ++failures;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    return failures.load();
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(lines_with(child.out, "setting configuration directory").size(), 8u) << child.out;
  // The test itself makes none of the numbered folders, so eight stores mean that each start
  // completed its set-up on disk, whichever one ran last.
  int stores = 0;
  for (const auto& entry : fs::directory_iterator(home.path())) {
    stores += fs::exists(entry.path() / "cache.dir") ? 1 : 0;
  }
  EXPECT_EQ(stores, 8);
}

// The daemon links the core: a logging set-up that can't be installed fails the start and
// leaves the process running.
TEST(ConfigInit, AnotherLogPipelineAlreadyInPlaceFailsTheStart) {
  TempDir home;
  auto child = in_fresh_process([&] {
    (void)tracing::install(tracing::Filter::of_level(tracing::Level::Info),
                           std::make_shared<testing::CaptureWriter>());
    // The pipeline above is installed inside the body, after the check in in_fresh_process has
    // passed, so it is init that meets the occupied slot.
    auto r = init(home.path(), config_with());
    if (r) return 1;
    std::fputs(r.error().chain_text().c_str(), stderr);
    // Nothing of the set-up is in place.
    return common::config_dir() ? 2 : 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.err,
            "Invalid logging configuration: a global default trace dispatcher has already been "
            "set");
}

TEST(ConfigInit, FatalErrorAfterInitIsOneErrorLine) {
  TempDir home;
  auto child = in_fresh_process([&] {
    if (!init(home.path(), config_with())) return 1;
    // The home path is not empty, so the condition is false and the process aborts here; the
    // return below is not reached. The `{}` is filled in, giving "home dir is set".
    TV_ASSERT(home.path().empty(), "home {} is set", "dir");
    return 0;
  });
  EXPECT_EQ(child.signal, SIGABRT);
  // The report has to go through the log pipeline to stdout, with nothing on stderr.
  EXPECT_EQ(child.err, "");
  auto lines = lines_with(child.out, "ERROR dravik_tracing: ");
  ASSERT_EQ(lines.size(), 1u) << child.out;
  // The `$` requires the ERROR line to end right after the source position, because the message
  // itself follows on the next line, as the search below expects.
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"(: panicked at core/src/app/tests/init_test\.cpp:\d+:\d+:$)")))
      << lines[0];
  EXPECT_NE(child.out.find(
                "\nhome dir is set panic.file=\"core/src/app/tests/init_test.cpp\" panic.line="),
            std::string::npos)
      << child.out;
}

// The core may run as root in a home folder that its user owns: nothing planted there may turn
// the core's writes elsewhere.
TEST(ConfigInit, LinksInTheHomeFolderRefuseTheStartAndLeaveTheirTargetsAlone) {
  enum class Plant { CacheDirLink, StoreFileLink, LogFileLink };
  // One link is planted per round, with fresh folders, so each refusal can be traced to a single
  // cause.
  for (Plant plant : {Plant::CacheDirLink, Plant::StoreFileLink, Plant::LogFileLink}) {
    TempDir home;
    TempDir elsewhere;
    fs::path target_dir = elsewhere.path() / "target";
    fs::create_directory(target_dir);
    ::chmod(target_dir.c_str(), 0755);
    // The targets get known modes and content, set by chmod so that the umask has no say. Any
    // write, truncation or mode change made through a link would show when they are compared at
    // the end.
    fs::path target_file = elsewhere.path() / "file";
    std::ofstream(target_file) << "keep";
    ::chmod(target_file.c_str(), 0644);

    std::optional<std::string> log_path;
    std::string expected;
    switch (plant) {
      case Plant::CacheDirLink:
        fs::create_directory_symlink(target_dir, home.path() / "cache.dir");
        expected = "a link is refused";
        break;
      case Plant::StoreFileLink:
        // Here the folder is real and only the file inside it is a link, so a check on the folder
        // alone would not be enough.
        fs::create_directory(home.path() / "cache.dir");
        fs::create_symlink(target_file, home.path() / "cache.dir" / "data.mdb");
        expected = "data.mdb is not a regular file";
        break;
      case Plant::LogFileLink:
        log_path = (home.path() / "vpnLog.log").string();
        fs::create_symlink(target_file, *log_path);
        expected = "log path is a symbolic link";
        break;
    }
    auto child = in_fresh_process([&] {
      // The store is requested in every round. In the log file round nothing blocks the store, so
      // the refusal can come only from the log path.
      auto r = init(home.path(), config_with(log_path, true));
      if (r) return 1;
      std::fputs(r.error().chain_text().c_str(), stderr);
      return 0;
    });
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.err.find(expected), std::string::npos) << child.err;
    struct stat st {};
    ASSERT_EQ(::stat(target_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A store opened through the folder link would have left its files here.
    EXPECT_TRUE(fs::is_empty(target_dir));
    ASSERT_EQ(::stat(target_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(target_file), "keep");
  }
}

// A refused log path installs nothing, so the next start sets logging up after all.
TEST(ConfigInit, ARefusedLogPathLetsALaterStartSetUpLogging) {
  TempDir home;
  fs::path link = home.path() / "vpnLog.log";
  // The link dangles on purpose: opening it for writing with creation allowed would make the
  // target, which the parent checks for afterwards.
  fs::create_symlink(home.path() / "missing-target", link);
  auto child = in_fresh_process([&] {
    if (init(home.path(), config_with(link.string()))) return 1;
    // Must fail, since a set-up that was refused may not leave a half-installed pipeline that
    // accepts level changes.
    if (set_log_level(app::LogLevel::Info)) return 2;
    if (!init(home.path(), config_with())) return 3;
    return set_log_level(app::LogLevel::Info) ? 0 : 4;
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_FALSE(fs::exists(home.path() / "missing-target"));
  EXPECT_EQ(lines_with(child.out, "Set new log level: INFO").size(), 1u) << child.out;
}

TEST(ConfigInit, ACacheDirOfAnotherUserIsRefusedAsRoot) {
  // Only root can hand the folder to another user, so the case is skipped for everyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  TempDir home;
  fs::path cache = home.path() / "cache.dir";
  fs::create_directory(cache);
  ::chmod(cache.c_str(), 0777);
  // Any id other than root's would serve here. The mode is set before the change of owner and
  // checked again at the end, along with the folder being empty, to show that the refusal altered
  // nothing.
  ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
  auto child = in_fresh_process([&] {
    auto r = init(home.path(), config_with(std::nullopt, true));
    if (r) return 1;
    std::fputs(r.error().chain_text().c_str(), stderr);
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_NE(child.err.find("belongs to another user"), std::string::npos) << child.err;
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_TRUE(fs::is_empty(cache));
}

}  // namespace
}  // namespace tarvonic::config
