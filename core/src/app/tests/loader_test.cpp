/*
 * Runs the config loader from a file on disk to the finished Config, and its Base64 and decryption
 * steps on their own. Encrypted inputs are made at run time by the openssl tool, so the loader is
 * held to what another implementation writes. An empty key selects the plain form; with a key the
 * text passes Base64, key length, blocks and padding, UTF-8 and then TOML, and the kind and text
 * of the error show which step stopped it. The later tests also run the built program and a child
 * process that captures the log. Files are written to a TempDir; the fixtures are only read.
 */
#include "app/loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/outbound_builder.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "loader_support.hpp"

namespace tarvonic::app {
namespace {

using testing::program_output;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Exactly 16 characters, used as raw bytes for AES-128. The 15 and 17 character keys in the tests
// below are this text cut or lengthened by one, so only the length can be what gets them refused.
constexpr std::string_view kKey = "0123456789abcdef";

std::string fixture(const std::string& name) {
  return std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/loader/" + name;
}

// openssl enc takes -K and -iv as hex digits, so "0" has to be passed as 30. The loop variable is
// unsigned because a byte from 0x80 up could be negative as a plain char and would not print as
// two digits.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The writer's side: openssl enc, as the host encrypts the file.
std::string encrypt(const std::string& plain, std::string_view key,
                    std::string_view iv = kConfigAesIv) {
  TempDir dir;
  // -A keeps the Base64 on one line; without it openssl breaks the text into lines, which
  // decode_config_base64 refuses. Passing -K and -iv directly avoids a derived key and a salt, so
  // equal input gives equal ciphertext. The default padding adds 1 to 16 bytes: 19 bytes of text
  // become 32.
  std::string sealed =
      program_output({"openssl", "enc", "-aes-128-cbc", "-K", hex(key), "-iv", hex(iv), "-base64",
                      "-A", "-in", write_file(dir, "plain", plain)});
  EXPECT_FALSE(sealed.empty());
  return sealed;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(LoaderBase64Test, StrictStandardAlphabet) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view bytes;
  };
  // At bit level "QQ==" is 010000 010000: the first eight bits are 0x41 and the last four are
  // zero, giving "A". "QR==" is 010000 010001 and leaves 0001 over, so it must fail, although a
  // lax decoder would give "A" again. Padding may be left off entirely, but padding that is
  // present has to complete the group of four.
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QQ", true, "A"},
      {"QUI=", true, "AB"},
      {"QUI", true, "AB"},
      {"QUJD", true, "ABC"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"QUJD\n", false, ""},    // a line break at the end
      {"QQ==QUJD", false, ""},  // "=" in the middle
      {"QQ===", false, ""},     // three "="
      {"Q===", false, ""},
      {"QUJDQ", false, ""},  // one character left over
      {"QUJDQ=", false, ""},
      {"QQ=", false, ""},   // padding that does not close a group of four
      {"QR==", false, ""},  // bits beyond the last byte not zero
      {"QUJ-", false, ""},  // URL-safe alphabet
      {"QUJ_", false, ""},
      {"QU JD", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_config_base64(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
    } else {
      EXPECT_TRUE(starts_with(r.error(), "config base64 decode")) << r.error();
    }
  }
  // The message gives the offending byte in decimal and its zero-based offset: the line feed is
  // byte 10 and comes after the characters at 0 to 3.
  EXPECT_EQ(decode_config_base64("QUJD\n").error(),
            "config base64 decode error: invalid byte 10, offset 4");
}

TEST(LoaderDecryptTest, OpensslWriterRoundTrips) {
  const std::string plain = "log_level = \"info\" # \xc3\xa9t\xc3\xa9\n";
  // The lengths sit around the 16-byte block: 15 gets one byte of padding, while 0 and 16 get a
  // whole extra block. The text has 27 bytes, so 32 means all of it, including the accented
  // letters. A length of 22 or 25 would cut such a letter in half and fail the UTF-8 check
  // instead.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 32u}) {
    std::string text = plain.substr(0, std::min(len, plain.size()));
    auto bytes = decode_config_base64(encrypt(text, kKey));
    ASSERT_TRUE(bytes) << bytes.error();
    auto out = decrypt_config(*bytes, kKey);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, text);
  }
}

TEST(LoaderDecryptTest, RefusesBadKeysBlocksAndPadding) {
  auto bytes = decode_config_base64(encrypt("log_level = \"info\"\n", kKey));
  ASSERT_TRUE(bytes);
  for (std::string_view key : {"0123456789abcde", "0123456789abcdefg"}) {
    auto r = decrypt_config(*bytes, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::InvalidValue);
    EXPECT_EQ(r.error().text().find(key), std::string::npos) << "key leaked into the error";
  }
  auto empty = decrypt_config({}, kKey);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ConfigError::Kind::InvalidValue);
  // The 19 bytes of text are sealed into 32; dropping one leaves 31, which is no multiple of the
  // block size.
  std::vector<std::uint8_t> partial(bytes->begin(), bytes->end() - 1);
  EXPECT_EQ(decrypt_config(partial, kKey).error().kind(), ConfigError::Kind::InvalidValue);

  // This wrong key garbles the last block into bytes that are no valid padding.
  auto wrong = decrypt_config(*bytes, "fedcba9876543210");
  // Padding is a weak test of the key: roughly one wrong key in 256 leaves a last byte of 1 and
  // passes. The outcome here is stable because text, key and IV are fixed, so after changing one
  // of them check that this case still ends in bad padding.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ConfigError::Kind::InvalidValue);
  EXPECT_EQ(wrong.error().text(), "Invalid value: config decrypt error: bad padding");
}

TEST(LoaderDecryptTest, PlaintextMustBeUtf8) {
  struct Case {
    std::string plain;
    std::string text;
  };
  // The length in the message is the part of the sequence that was valid before the break. In f0
  // 9f 98 41 three bytes fit and the fourth does not, hence 3; after e2 the byte 28 is no
  // continuation, hence 1. Text that ends inside a sequence counts as incomplete instead.
  const Case cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xf0\x9f\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto bytes = decode_config_base64(encrypt(c.plain, kKey));
    ASSERT_TRUE(bytes);
    auto r = decrypt_config(*bytes, kKey);
    ASSERT_FALSE(r);
    // Decrypted text that is not UTF-8 is an IoError of kind Other, whereas a plain file with the
    // same defect gives InvalidData in FileErrorsComeFirst.
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::IoError);
    EXPECT_EQ(r.error().io_error()->kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().text(), "invalid UTF-8 sequence: " + c.text);
  }
}

TEST(LoaderTest, FileErrorsComeFirst) {
  TempDir dir;
  auto missing = load_config((dir.path() / "absent.toml").string(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::IoError);
  EXPECT_EQ(missing.error().io_error()->kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  auto latin1 = load_config(write_file(dir, "latin1.toml", "log_level = \"caf\xe9\"\n"), "");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().io_error()->kind(), ErrorKind::InvalidData);
  EXPECT_EQ(latin1.error().text(), "stream did not contain valid UTF-8");

  // Only the outer kind is checked for a directory, unlike the two cases above, which pin the
  // inner kind and the text as well.
  auto directory = load_config(dir.path().string(), "");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ConfigError::Kind::IoError);
}

TEST(LoaderTest, EncryptedLayerFailuresInOrder) {
  TempDir dir;
  const std::string plain = read_file(fixture("relay.toml"));
  const std::string sealed = encrypt(plain, kKey);
  struct Case {
    std::string name;
    std::string content;
    std::string key;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"newline", sealed + "\n", std::string(kKey), "Invalid value: config base64 decode"},
      {"plain_with_key", plain, std::string(kKey), "Invalid value: config base64 decode"},
      // A bad key length is reported only after the Base64 text has passed.
      {"short_key_bad_b64", "%%%", "short", "Invalid value: config base64 decode"},
      {"short_key", sealed, "0123456789abcde", "Invalid value: aes key must be 16 bytes"},
      {"long_key", sealed, "0123456789abcdefg", "Invalid value: aes key must be 16 bytes"},
      {"empty", "", std::string(kKey), "Invalid value: config decrypt error"},
  };
  // Each case fails at one step while the steps before it pass. "short_key_bad_b64" has two
  // defects and must report the Base64 one. The empty file decodes to zero bytes without error, so
  // it is decryption that refuses it.
  for (const auto& c : cases) {
    auto r = load_config(write_file(dir, c.name, c.content), c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::InvalidValue) << c.name;
    EXPECT_TRUE(starts_with(r.error().text(), c.text_prefix)) << c.name << ": " << r.error().text();
  }
}

// Reports a failed load and returns an empty Config, so the caller runs on and its own checks fail
// too. The error is read only when the check fails, as the streamed message is not evaluated
// otherwise; calling error() on a loaded result would be undefined.
Config expect_loads(const std::string& path, std::string_view key) {
  auto r = load_config(path, key);
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : Config{};
}

TEST(LoaderTest, EncryptedFixtureLoads) {
  TempDir dir;
  const std::string sealed = encrypt(read_file(fixture("relay.toml")), kKey);
  Config config = expect_loads(write_file(dir, "tarvonic.toml", sealed), kKey);
  // DIRECT and REJECT are added to every config, so the single relay entry makes three.
  EXPECT_EQ(config.outbounds.size(), 3u);
  for (const char* name : {"DIRECT", "REJECT", "relay"}) {
    EXPECT_TRUE(config.outbounds.contains(name)) << name;
  }
  ASSERT_EQ(config.session_servers.size(), 1u);
  const auto& session = *config.session_servers.at("relay");
  EXPECT_EQ(session.server_name, "relay.example");
  EXPECT_EQ(session.password, "correct horse");
  EXPECT_EQ(session.client_version, "1.4.2");
  ASSERT_TRUE(config.rules);
  EXPECT_EQ(config.rules->size(), 3u);

  // Base64 without its padding loads as well.
  std::string unpadded = sealed;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Whether there is padding to strip depends on the size of the fixture. Ciphertext comes in
  // 16-byte blocks: one block encodes to 24 characters ending in "==", three blocks are 48 bytes
  // and encode to 64 characters with none. In the second case there is nothing new to load.
  if (unpadded != sealed) expect_loads(write_file(dir, "unpadded.toml", unpadded), kKey);
}

TEST(LoaderTest, PlainFormAndByteOrderMark) {
  TempDir dir;
  const std::string plain = read_file(fixture("relay.toml"));
  Config bare = expect_loads(fixture("relay.toml"), "");
  // The mark is put in front of otherwise identical text, so the comparison with the bare file
  // shows that it is dropped and changes nothing.
  Config marked = expect_loads(write_file(dir, "bom.toml", "\xef\xbb\xbf" + plain), "");
  EXPECT_EQ(marked.outbounds.size(), bare.outbounds.size());
  EXPECT_EQ(marked.rules, bare.rules);
}

TEST(LoaderTest, WrongFormOrKey) {
  TempDir dir;
  const std::string plain = read_file(fixture("relay.toml"));
  struct Case {
    std::string name;
    std::string content;
    std::string key;
    std::vector<ConfigError::Kind> kinds;  // any of these
  };
  // In CBC a different IV alters only the first 16 bytes of the plaintext. The padding at the end
  // still fits, so the failure comes later, as bad UTF-8 or as bad TOML, and either kind is
  // accepted. The wrong key is caught by its padding, which holds for this exact fixture and may
  // need another key if relay.toml changes.
  const Case cases[] = {
      {"empty", "", "", {ConfigError::Kind::TomlError}},
      {"sealed_no_key", encrypt(plain, kKey), "", {ConfigError::Kind::TomlError}},
      {"other_iv",
       encrypt(plain, kKey, "0000000000000000"),
       std::string(kKey),
       {ConfigError::Kind::IoError, ConfigError::Kind::TomlError}},
      {"wrong_key", encrypt(plain, kKey), "fedcba9876543210", {ConfigError::Kind::InvalidValue}},
  };
  for (const auto& c : cases) {
    auto r = load_config(write_file(dir, c.name, c.content), c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), r.error().kind()), c.kinds.end())
        << c.name << ": " << r.error().debug();
  }
  // An empty file is a valid, empty TOML document, so the complaint is about the first required
  // field and not about syntax.
  auto empty = load_config(write_file(dir, "empty2", ""), "");
  EXPECT_EQ(empty.error().text(), "missing field `log_level`");
}

TEST(LoaderTest, RuleTargetsNameOutbounds) {
  auto lower = load_config(fixture("bad_target.toml"), "");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().kind(), ConfigError::Kind::InvalidValue);
  EXPECT_EQ(lower.error().text(), "Invalid value: parse rule error: proxy [direct] not found");

  // A bad proxy entry is reported before a bad rule.
  auto proxy = load_config(fixture("bad_proxy.toml"), "");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().text(), "Invalid value: proxy DIRECT is the duplicate name");

  // Without proxies, rules to DIRECT and REJECT load.
  TempDir dir;
  std::string text = read_file(fixture("bad_target.toml"));
  // The replaced text is 12 characters long. The fixture has to contain it: if find came back with
  // npos, replace would throw.
  text.replace(text.find("MATCH,direct"), 12, "MATCH,REJECT");
  Config config = expect_loads(write_file(dir, "ok.toml", text), "");
  EXPECT_EQ(config.outbounds.size(), 2u);
  EXPECT_TRUE(config.session_servers.empty());
}

TEST(LoaderTest, ReadsTheFileAfreshEveryCall) {
  TempDir dir;
  const std::string path = write_file(dir, "tarvonic.toml", read_file(fixture("bad_target.toml")));
  // The first content is plain text read with a key, so it fails at Base64. The same path is then
  // overwritten, and the second call must see the new content.
  EXPECT_FALSE(load_config(path, kKey));
  write_file(dir, "tarvonic.toml", encrypt(read_file(fixture("relay.toml")), kKey));
  EXPECT_EQ(expect_loads(path, kKey).outbounds.size(), 3u);
}

TEST(LoaderTest, CheckCommandLoadsLikeTheStartUp) {
  TempDir dir;
  const std::string sealed =
      write_file(dir, "sealed.toml", encrypt(read_file(fixture("relay.toml")), kKey));
  // Puts the program path and the subcommand in front of the given arguments. If the process could
  // not be run, a default result is returned and the checks that follow have something to compare.
  auto check = [](std::vector<std::string> args) {
    args.insert(args.begin(), {std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check"});
    auto r = common::run_process(args, std::chrono::seconds(20));
    EXPECT_TRUE(r);
    return r ? *r : common::ProcessResult{};
  };
  auto ok = check({"-c", sealed, "-k", std::string(kKey)});
  EXPECT_EQ(ok.exit_status, 0) << ok.output;
  EXPECT_EQ(ok.output, "configuration ok\n");

  auto no_key = check({"-c", sealed});
  EXPECT_EQ(no_key.exit_status, 78);

  auto bad_b64 = check({"-c", fixture("relay.toml"), "-k", std::string(kKey)});
  EXPECT_EQ(bad_b64.exit_status, 78);
  EXPECT_TRUE(starts_with(bad_b64.output, "Invalid value: config base64 decode")) << bad_b64.output;

  // The printed error is the text that load_config gives for this fixture in
  // RuleTargetsNameOutbounds, plus a line feed.
  auto target = check({"-c", fixture("bad_target.toml")});
  EXPECT_EQ(target.exit_status, 78);
  EXPECT_EQ(target.output, "Invalid value: parse rule error: proxy [direct] not found\n");
}

// The loader logs nothing of its own; nothing it handles may reach the log at any level.
TEST(LoaderTest, NeitherKeyNorPlaintextIsLogged) {
  TempDir dir;
  const std::string plain = read_file(fixture("relay.toml"));
  const std::string sealed = write_file(dir, "sealed.toml", encrypt(plain, kKey));
  const std::string bad = write_file(dir, "bad.toml", encrypt("\xff" + plain, kKey));
  // The child reports through its exit code: 10 and 11 mean the setup or the good load failed, 12
  // that nothing was captured, and 20 to 22 which text leaked. Keep the codes distinct, since the
  // parent sees only the number and the output.
  auto child = testing::run_in_child([&] {
    auto capture = std::make_shared<testing::CaptureWriter>();
    if (!tracing::install(tracing::Filter::of_level(tracing::Level::Trace), capture)) return 10;
    if (!load_config(sealed, kKey)) return 11;
    // The bad file starts with ff. With the right key it decrypts and fails as UTF-8 at index 0,
    // so the loader is holding plaintext when it builds the error.
    for (std::string_view key : {std::string_view("fedcba9876543210"), kKey}) {
      (void)load_config(bad, key);
    }
    TV_INFO("tarvonic::app::loader", "probe");  // proves the capture sees events at all
    const auto lines = capture->lines();
    if (lines.empty()) return 12;
    for (const auto& line : lines) {
      if (line.find(kKey) != std::string::npos) return 20;
      if (line.find("correct horse") != std::string::npos) return 21;
      if (line.find("relay.example") != std::string::npos) return 22;
    }
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

TEST(ConfigErrorTest, TextsDebugFormsAndCauses) {
  auto io = ConfigError::io(Error(ErrorKind::NotFound, "No such file or directory"));
  EXPECT_EQ(io.text(), "No such file or directory");
  EXPECT_EQ(io.debug(), "IoError(Error { kind: not found, text: \"No such file or directory\" })");
  Error general = io.to_error();
  EXPECT_EQ(general.text(), "No such file or directory");
  ASSERT_NE(general.cause(), nullptr);
  EXPECT_EQ(general.cause()->kind(), ErrorKind::NotFound);
  // The wrapper and its cause have the same text, and the chain prints it once, not twice joined
  // by a colon.
  EXPECT_EQ(general.chain_text(), "No such file or directory");

  auto value = ConfigError::invalid_value("parse rule error: proxy [x] not found");
  EXPECT_EQ(value.text(), "Invalid value: parse rule error: proxy [x] not found");
  // The debug form holds the bare message; the "Invalid value: " prefix belongs to text() alone.
  EXPECT_EQ(value.debug(), "InvalidValue(\"parse rule error: proxy [x] not found\")");
  EXPECT_EQ(value.to_error().cause(), nullptr);

  auto toml = ConfigError::toml(TomlError{"missing field `dns`", "", 0, 0});
  EXPECT_EQ(toml.text(), "missing field `dns`");
  EXPECT_EQ(toml.debug(), "TomlError(\"missing field `dns`\")");
  ASSERT_NE(toml.to_error().cause(), nullptr);
  EXPECT_EQ(toml.to_error().chain_text(), "missing field `dns`");
  EXPECT_EQ(toml.to_error().context("create tarvonic server").chain_text(),
            "create tarvonic server: missing field `dns`");
}

}  // namespace
}  // namespace tarvonic::app
