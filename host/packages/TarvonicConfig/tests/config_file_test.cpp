/*
 * Tests how config files reach the disk and come back: their permissions, failed and empty writes,
 * competing writers and unreadable input. Each test works in its own temporary folder and checks
 * the folder's listing where a leftover temporary file could show. FileSizeLimit and the umask
 * change affect the whole process, so both are undone before the test goes on to its other checks.
 */
#include "TarvonicConfig/config_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "TarvonicConfigCrypto/config_crypto.hpp"
#include "TarvonicConfigTOML/config_toml.hpp"
#include "test_support.hpp"

namespace zyvra::tarvonic_config {
namespace {

constexpr std::string_view kOld = "port = 1\n";
const TarvonicConfig kConfig{.port = 6789, .proxies = {{Proxy{.password = "token-abc"}}}};

Result<void> writeToml(const TarvonicConfig& config, const std::filesystem::path& path) {
  return write(config, ConversionFormat::toml, FormatOptions::defaults, path, true,
               TextEncoding::utf8);
}

// Lets no file in this process grow past a few bytes while it lives, so a write fails halfway.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Going past the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
    // the write return an error instead, which is what the test wants to see.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit is lifted before the signal handler returns, so no write in between can end the
  // process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

class ConfigFileTest : public testing::TempFolderTest {};

TEST_F(ConfigFileTest, WrittenFilesArePrivateWhateverWasThere) {
  const auto fresh = file("fresh.toml");
  // With no mask in force, permission bits asked for at creation are not trimmed, so the 0600 must
  // come from the writer itself and not from the environment's umask.
  const mode_t saved = ::umask(0);
  auto written = writeToml(kConfig, fresh);
  ::umask(saved);
  ASSERT_TRUE(written) << written.error().description();
  EXPECT_EQ(mode(fresh), 0600u);
  EXPECT_EQ(parse(fresh, TextEncoding::utf8), kConfig);

  const auto shared = file("shared.toml");
  put(shared, std::string(kOld));
  ::chmod(shared.c_str(), 0644);
  // Written with atomically false: a write in place must also narrow the 0644 of the existing
  // file.
  ASSERT_TRUE(writeConifgStr("port = 2\n", shared, false, TextEncoding::utf8));
  EXPECT_EQ(mode(shared), 0600u);
  EXPECT_EQ(content(shared), "port = 2\n");

  const auto sealed = file("sealed.toml");
  put(sealed, std::string(kOld));
  ::chmod(sealed.c_str(), 0644);
  ASSERT_TRUE(encryptConfig(sealed, "0123456789abcdef", "fedcba9876543210"));
  EXPECT_EQ(mode(sealed), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"fresh.toml", "sealed.toml", "shared.toml"}));
}

TEST_F(ConfigFileTest, FailedWritesLeaveTheOldContentAndNoTemporary) {
  const auto path = file("tarvonic.toml");
  put(path, std::string(kOld));
  {
    // Lives only in this block, so the limit is gone before the later checks. Both the rendered
    // config and the sealed text are longer than 4 bytes, so each write breaks off.
    FileSizeLimit limit;
    auto written = writeToml(kConfig, path);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().get<FileError>(), nullptr) << written.error().description();
    auto sealed = encryptConfig(path, "0123456789abcdef", "fedcba9876543210");
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().get<FileError>(), nullptr) << sealed.error().description();
  }
  EXPECT_EQ(content(path), kOld);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarvonic.toml"});

  // Text the encoding cannot hold is refused before anything is written.
  auto ascii = writeConifgStr("name = 'Zürich'", path, true, TextEncoding::ascii);
  ASSERT_FALSE(ascii);
  EXPECT_NE(ascii.error().get<FileError>(), nullptr);
  EXPECT_EQ(content(path), kOld);

  // The parent folder is not created for the caller; its absence is a FileError.
  auto missingFolder = writeToml(kConfig, file("no-such-folder") / "tarvonic.toml");
  ASSERT_FALSE(missingFolder);
  EXPECT_NE(missingFolder.error().get<FileError>(), nullptr);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarvonic.toml"});
}

// A config with no field set renders to empty TOML text. Writing empty text reports success but
// neither truncates an existing file nor creates a new one, so a caller can't clear a file this
// way.
TEST_F(ConfigFileTest, EmptyTextWritesNothing) {
  const auto path = file("tarvonic.toml");
  put(path, std::string(kOld));
  EXPECT_TRUE(writeToml(TarvonicConfig{}, path));
  EXPECT_TRUE(writeConifgStr("", path, true, TextEncoding::utf8));
  EXPECT_EQ(content(path), kOld);

  const auto absent = file("absent.toml");
  EXPECT_TRUE(writeToml(TarvonicConfig{}, absent));
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(ConfigFileTest, ConcurrentWritersEachReplaceTheWholeFile) {
  const auto path = file("tarvonic.toml");
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) texts.push_back(fmt::format("port = {}\n", 1000 + w));
  // Atomic because the writer threads count into it together.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The index w is captured by value, as the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before the function ends.
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        if (!writeConifgStr(texts[w], path, true, TextEncoding::utf8)) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  // Which writer comes last is not fixed, so any of the four texts is a right result.
  EXPECT_NE(std::find(texts.begin(), texts.end(), content(path)), texts.end()) << content(path);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarvonic.toml"});
}

TEST_F(ConfigFileTest, ParsingAFileNeedsItToBeReadable) {
  // The byte 0xFC is "ü" in Latin-1 but can't occur in UTF-8. The escape ends at 'r', which is no
  // hex digit.
  put(file("latin1.toml"), "bind_address = \"Z\xfcrich\"\n");
  put(file("accent.toml"), "bind_address = \"Zürich\"\n");
  for (const auto& [name, encoding] :
       std::vector<std::pair<std::string, TextEncoding>>{{"missing.toml", TextEncoding::utf8},
                                                         {"latin1.toml", TextEncoding::utf8},
                                                         {"accent.toml", TextEncoding::ascii}}) {
    auto config = parse(file(name), encoding);
    ASSERT_FALSE(config) << name;
    const auto* error = config.error().get<FileError>();
    ASSERT_NE(error, nullptr) << name << ": " << config.error().description();
    // Reading problems arrive as a FileError that names the file, whether it is absent or holds
    // bytes the encoding doesn't allow.
    EXPECT_EQ(error->path, file(name).string());
  }
  // The same file that was refused as ASCII parses as UTF-8, so the refusal came from the chosen
  // encoding and not from the content.
  EXPECT_EQ(parse(file("accent.toml"), TextEncoding::utf8),
            (TarvonicConfig{.bindAddress = "Zürich"}));
}

}  // namespace
}  // namespace zyvra::tarvonic_config
