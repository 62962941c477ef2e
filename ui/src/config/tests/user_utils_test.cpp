/*
 * Checks where the user file lies, what it holds and with which permissions, both with and without
 * a record. The folder path and the record are process-wide and outlive a test, so SetUp points
 * the one at a new temporary folder and empties the other. The content is checked by decrypting
 * what is really on disk.
 */
#include "config/user_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/path_constant.hpp"
#include "tools/encrypt_utils.hpp"
#include "tools/file_utils.hpp"

namespace appcore::config {
namespace {

namespace fs = std::filesystem;
using appcore::entities::UserInfoResponseData;

class UserUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("appcore-user-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // The folder is only named here, not made, so the first write of the user file has to create
    // it.
    PathConstant::init((dir_ / "config").string());
    UserUtils::userModule() = std::nullopt;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static UserInfoResponseData user(std::string token) {
    UserInfoResponseData record;
    record.uuid = "u-1";
    record.email = "a@example.org";
    record.token = std::move(token);
    return record;
  }
  std::string fileText() const {
    return tools::FileUtils::readFile(PathConstant::userInfoFilePath());
  }

  fs::path dir_;
};

TEST_F(UserUtilsTest, PathsAreInTheConfigFolder) {
  EXPECT_EQ(PathConstant::userInfoFilePath(), (dir_ / "config/userInfo.json").string());
  EXPECT_EQ(PathConstant::kestromIDFilePath(), (dir_ / "config/deviceID.txt").string());
}

TEST_F(UserUtilsTest, WithoutARecordTheFileHoldsTheEncryptionOfNothing) {
  EXPECT_EQ(UserUtils::getToken(), "");
  EXPECT_EQ(UserUtils::getAESSecret(), std::nullopt);
  UserUtils::updateUserInfoFile();
  // The expected text is a constant, so encrypting "" has to give the same result on every run.
  EXPECT_EQ(fileText(), "s8F+TkezOA4p+CtfVt69Zw==");
  EXPECT_EQ(tools::EncryptUtils::aesDecrypt(fileText()), "");
  struct stat st {};
  ASSERT_EQ(::stat(PathConstant::userInfoFilePath().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: 0600 lets only the
  // owner read and write, and 0700 below does the same for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserUtilsTest, TheFileHoldsTheRecordAndARefreshedTokenAtOnce) {
  int heard = 0;
  const auto id = UserUtils::userModule().listen([&](const auto&) { ++heard; });
  UserUtils::userModule() = user("old-token");
  EXPECT_EQ(heard, 1);
  UserUtils::updateUserInfoFile();
  const auto stored = UserInfoResponseData::fromJson(
      nlohmann::ordered_json::parse(tools::EncryptUtils::aesDecrypt(fileText())));
  EXPECT_EQ(stored.token, "old-token");
  EXPECT_EQ(stored.email, "a@example.org");
  EXPECT_EQ(fileText().find("old-token"), std::string::npos) << "the token is not in the clear";

  // The back end has dropped the old token: a restart must find the new one.
  UserUtils::refreshToken("new-token");
  EXPECT_EQ(UserUtils::getToken(), "new-token");
  EXPECT_EQ(heard, 1) << "a refresh tells nobody";
  const std::string refreshed = tools::EncryptUtils::aesDecrypt(fileText());
  EXPECT_NE(refreshed.find("new-token"), std::string::npos);
  EXPECT_EQ(refreshed.find("old-token"), std::string::npos);
  EXPECT_EQ(UserUtils::getAESSecret()->size(), 16u);
  // The listener refers to the local counter while the observable lives on, so it has to be
  // removed before the test returns.
  UserUtils::userModule().removeListener(id);

  // Without a record a refresh does nothing, on disk either.
  UserUtils::userModule() = std::nullopt;
  UserUtils::refreshToken("x");
  EXPECT_EQ(UserUtils::getToken(), "");
  // Dropping the record in memory does not touch the file, which therefore still decrypts to the
  // text taken before.
  EXPECT_EQ(tools::EncryptUtils::aesDecrypt(fileText()), refreshed);
}

}  // namespace
}  // namespace appcore::config
