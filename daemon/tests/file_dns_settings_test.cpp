// The resolver-file backend on a file of the test's own: nameserver lines read and replaced,
// the copy of the whole file kept in the state folder and written back byte for byte.
#include "file_dns_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "dns_manager.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "log_capture.hpp"
#include "path_util.hpp"
#include "resolv_conf_round_trip.hpp"

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;
using tarvonic::testing::read_file;
using tarvonic::testing::TempDir;

TEST(ResolvConfTextTest, NameserverLinesAreReadAndReplacedAlone) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> servers;
    std::string replaced;  // with 6.6.6.6
  };
  const Case cases[] = {
      {"two servers among other lines",
       "# x\nnameserver 1.1.1.1\nsearch lan\nnameserver 8.8.8.8\n",
       {"1.1.1.1", "8.8.8.8"},
       "# x\nnameserver 6.6.6.6\nsearch lan\n"},
      {"blanks, tabs and what follows the address",
       " nameserver\t10.0.0.1  # home\nnameserver fe80::1%eth0\r\n",
       {"10.0.0.1", "fe80::1%eth0"},
       "nameserver 6.6.6.6\n"},
      {"lines that only look like servers",
       "#nameserver 1.1.1.1\n; nameserver 2.2.2.2\nnameservers 3.3.3.3\nnameserver\n",
       {},
       "#nameserver 1.1.1.1\n; nameserver 2.2.2.2\nnameservers 3.3.3.3\nnameserver\n"
       "nameserver 6.6.6.6\n"},
      {"no final newline", "search lan", {}, "search lan\nnameserver 6.6.6.6\n"},
      {"empty", "", {}, "nameserver 6.6.6.6\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameserversOf(c.file), c.servers) << c.what;
    EXPECT_EQ(withNameservers(c.file, {"6.6.6.6"}), c.replaced) << c.what;
  }
  EXPECT_EQ(withoutNameserver("nameserver 6.6.6.6\n# 6.6.6.6\nnameserver 6.6.6.66\n"
                              "  nameserver 6.6.6.6 \n",
                              "6.6.6.6"),
            "# 6.6.6.6\nnameserver 6.6.6.66\n");
}

class FileDnsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PathUtil::setFolders(dir_.path() / "run", dir_.path() / "state");
    write("search lan\nnameserver 192.168.1.1\n");
  }
  void TearDown() override {
    PathUtil::setFolders(std::string(PathUtil::kWorkingFolder),
                         std::string(PathUtil::kStateFolder));
  }
  void write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  std::string file() const { return read_file(path_); }
  fs::path copyPath() const {
    return fs::path(PathUtil::helperStatePath()) / FileDnsSettings::kCopyName;
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "resolv.conf";
  std::shared_ptr<FileDnsSettings> settings_ = std::make_shared<FileDnsSettings>(path_);
  const std::vector<std::string> tunnel_{"6.6.6.6"};
};

TEST_F(FileDnsSettingsTest, TheFileIsTheOneService) {
  EXPECT_EQ(settings_->activeServices(), std::vector<std::string>{path_.string()});
  EXPECT_EQ(settings_->servers(path_.string()), "192.168.1.1");
  EXPECT_EQ(settings_->servers("Wi-Fi"), std::nullopt);
  write("search lan\n");
  EXPECT_EQ(settings_->servers(path_.string()), "");
  fs::remove(path_);
  EXPECT_EQ(settings_->activeServices(), std::nullopt);
  EXPECT_EQ(settings_->servers(path_.string()), std::nullopt);
}

TEST_F(FileDnsSettingsTest, TakeoverAndRestoreRoundTripEveryFile) {
  DNSManager manager(settings_);
  for (const auto& problem : testing::roundTripProblems(manager, path_)) ADD_FAILURE() << problem;
}

TEST_F(FileDnsSettingsTest, RewritesInPlaceThroughALink) {
  const auto link = dir_.path() / "linked.conf";
  fs::create_symlink(path_, link);
  struct stat before {};
  ::stat(path_.c_str(), &before);
  FileDnsSettings settings(link);

  settings.setServers(link.string(), tunnel_);
  EXPECT_EQ(file(), "search lan\nnameserver 6.6.6.6\n");
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat after {};
  ::stat(path_.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  settings.setServers(link.string(), {});
  EXPECT_EQ(file(), "search lan\nnameserver 192.168.1.1\n");
}

TEST_F(FileDnsSettingsTest, TheCopyIsMadeOnceFromAFileNotYetTakenOver) {
  settings_->setServers(path_.string(), tunnel_);
  EXPECT_EQ(read_file(copyPath()), "search lan\nnameserver 192.168.1.1\n");
  settings_->setServers(path_.string(), tunnel_);
  EXPECT_EQ(read_file(copyPath()), "search lan\nnameserver 192.168.1.1\n");

  // The network changed the file meanwhile: the new one is what a restore must bring back.
  write("nameserver 10.0.0.1\n");
  settings_->setServers(path_.string(), tunnel_);
  EXPECT_EQ(read_file(copyPath()), "nameserver 10.0.0.1\n");

  // The copy wins over the saved servers, and is gone after.
  settings_->setServers(path_.string(), {"1.1.1.1"});
  EXPECT_EQ(file(), "nameserver 10.0.0.1\n");
  EXPECT_FALSE(fs::exists(copyPath()));
}

TEST_F(FileDnsSettingsTest, WithoutACopyARestoreSetsWhatItIsGiven) {
  write("# kept\nnameserver 6.6.6.6\noptions rotate\n");
  EXPECT_TRUE(settings_->setServers(path_.string(), {}));
  EXPECT_EQ(file(), "# kept\noptions rotate\n");
  write("# kept\nnameserver 6.6.6.6\noptions rotate\n");
  EXPECT_TRUE(settings_->setServers(path_.string(), {"9.9.9.9", "2001:db8::9"}));
  EXPECT_EQ(file(), "# kept\nnameserver 9.9.9.9\nnameserver 2001:db8::9\noptions rotate\n");
  // The tunnel beside a server of another's is not the takeover's: it stays.
  write("nameserver 6.6.6.6\nnameserver 1.1.1.1\n");
  EXPECT_TRUE(settings_->setServers(path_.string(), {}));
  EXPECT_EQ(file(), "nameserver 6.6.6.6\nnameserver 1.1.1.1\n");
}

TEST_F(FileDnsSettingsTest, NoTakeoverWithoutAPlaceForTheCopy) {
  // A link in place of the state folder is not used, so the copy cannot be kept.
  fs::create_directory(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "state");
  EXPECT_FALSE(settings_->setServers(path_.string(), tunnel_));
  EXPECT_EQ(file(), "search lan\nnameserver 192.168.1.1\n");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(FileDnsSettingsTest, ARestoreUndoesOnlyItsOwnChange) {
  // What another program may have left by the time of the restore, and what the file must
  // then read: only a file that still names the tunnel alone is ours to put back.
  const struct {
    const char* what;
    std::string now;
    std::string after;
  } cases[] = {
      {"untouched since the takeover", "search lan\nnameserver 6.6.6.6\n",
       "search lan\nnameserver 192.168.1.1\n"},
      {"rewritten by the network", "nameserver 203.0.113.7\n", "nameserver 203.0.113.7\n"},
      {"the tunnel beside another server", "nameserver 6.6.6.6\nnameserver 203.0.113.7\n",
       "nameserver 6.6.6.6\nnameserver 203.0.113.7\n"},
      {"emptied", "", ""},
  };
  for (const auto& c : cases) {
    write("search lan\nnameserver 192.168.1.1\n");
    ASSERT_TRUE(settings_->setServers(path_.string(), tunnel_)) << c.what;
    write(c.now);
    testing::LogCapture log;
    EXPECT_TRUE(settings_->setServers(path_.string(), {"192.168.1.1"})) << c.what;
    EXPECT_EQ(file(), c.after) << c.what;
    // A stale copy would be written back over the next change.
    EXPECT_FALSE(fs::exists(copyPath())) << c.what;
    EXPECT_EQ(log.messages().size(), c.now == c.after ? 1u : 0u) << c.what;
  }
}

TEST_F(FileDnsSettingsTest, AnEmptyOrUnreadableCopyIsNeverWrittenBack) {
  for (const bool empty : {true, false}) {
    write("search lan\nnameserver 192.168.1.1\n");
    ASSERT_TRUE(settings_->setServers(path_.string(), tunnel_));
    if (empty) {
      // As a crash of a writer that truncated the copy in place would leave it.
      std::ofstream(copyPath(), std::ios::trunc);
    } else {
      fs::remove(copyPath());
      fs::create_directory(copyPath());
    }
    EXPECT_TRUE(settings_->setServers(path_.string(), {}));
    EXPECT_EQ(file(), "search lan\n") << (empty ? "empty copy" : "unreadable copy");
    fs::remove_all(copyPath());
  }
}

TEST_F(FileDnsSettingsTest, TheCopyIsReplacedWholeAndNothingElseStays) {
  ASSERT_TRUE(settings_->setServers(path_.string(), tunnel_));
  write("nameserver 10.0.0.1\n");
  ASSERT_TRUE(settings_->setServers(path_.string(), tunnel_));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(copyPath().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string(FileDnsSettings::kCopyName)});
  EXPECT_EQ(read_file(copyPath()), "nameserver 10.0.0.1\n");
}

}  // namespace
}  // namespace zyvra::daemon
