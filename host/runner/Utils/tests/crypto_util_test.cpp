/*
 * Checks the AES-CBC and MD5 helpers against fixed values and against the openssl command line
 * tool, which serves as an independent reference. The cases also fix the three ways a decryption
 * can end: text, none for bytes that are not UTF-8, and a CryptoError for bad keys or damaged
 * input.
 */
#include "Utils/crypto_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/process.hpp"
#include "dravik-tracing/tests/child_process.hpp"

namespace zyvra::CryptoUtil {
namespace {

using tarvonic::testing::TempDir;

// The loop variable is unsigned, so a byte such as 0xff prints as "ff" and not as a negative
// number.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The reference side: openssl enc over the same bytes, key and IV.
std::string openssl_encrypt(std::string_view plain, std::string_view key, std::string_view iv) {
  TempDir dir;
  const auto in = (dir.path() / "plain").string();
  std::ofstream(in, std::ios::binary) << plain;
  // The cipher name follows the key length: 16 bytes give aes-128-cbc, 32 give aes-256-cbc.
  const std::string cipher = fmt::format("-aes-{}-cbc", key.size() * 8);
  auto run = tarvonic::common::run_process(
      {"openssl", "enc", cipher, "-K", hex(key), "-iv", hex(iv), "-base64", "-A", "-in", in},
      std::chrono::seconds(20));
  // A failed run is recorded but does not stop the test; the caller then gets an empty string.
  EXPECT_TRUE(run && run->success()) << (run ? run->output : run.error().text());
  return run && run->success() ? run->output : std::string();
}

TEST(CryptoUtilTest, BuiltInValuesGiveTheKnownCipherText) {
  EXPECT_EQ(aesKey, "qw8vl2ej7od0ot8k");
  EXPECT_EQ(aesOffset, "b8wq4mzt0hc6rk2p");
  EXPECT_EQ(aes128Encrypt("hello", aesKey, aesOffset), "O/Sr6AE99ZD8DA9r+JwDRe==");
  EXPECT_EQ(aes128Decrypt("O/Sr6AE99ZD8DA9r+JwDRe==", aesKey, aesOffset), "hello");
}

TEST(CryptoUtilTest, MatchesOpensslForEveryKeyLength) {
  // Keys of 16, 24 and 32 bytes, the three AES lengths.
  const std::string_view keys[] = {aesKey, "0123456789abcdefghijklmn",
                                   "0123456789abcdefghijklmnopqrstuv"};
  // The explicit length keeps the NUL inside "a\0b". The 16-byte text fills its block, so padding
  // adds a whole further one and the cipher text has 32 bytes.
  const std::string texts[] = {"hello", "Grüße, 世界 🚀", std::string("a\0b", 3), "exactly sixteen!",
                               std::string(100, 'x')};
  for (auto key : keys) {
    for (auto text : texts) {
      SCOPED_TRACE(fmt::format("key of {} bytes, text {}", key.size(), hex(text)));
      const std::string sealed = aes128Encrypt(text, key, aesOffset);
      EXPECT_EQ(sealed, openssl_encrypt(text, key, aesOffset));
      EXPECT_EQ(aes128Decrypt(sealed, key, aesOffset), text);
    }
  }
}

TEST(CryptoUtilTest, EmptyInputComesBackWithoutCheckingKey) {
  EXPECT_EQ(aes128Encrypt("", "short", ""), "");
  const auto plain = aes128Decrypt("", "short", "");
  // The result must hold a value: an empty text differs from none, which stands for bytes that are
  // not UTF-8.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "");
}

TEST(CryptoUtilTest, BadKeyOrIvThrowsForNonEmptyInput) {
  const std::string_view sealed = "O/Sr6AE99ZD8DA9r+JwDRe==";
  struct Case {
    std::string_view key, iv;
  };
  // Keys of 15 and 17 bytes with a good IV, then IVs of 15 and 0 bytes with a good key, so each
  // case has one fault.
  const Case cases[] = {{"qw3rp8lm2zk7vx1", aesOffset},
                        {"qw8vl2ej7od0ot8kq", aesOffset},
                        {aesKey, "b8wq4mzt0hc6rk2"},
                        {aesKey, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("key {:?} iv {:?}", c.key, c.iv));
    EXPECT_THROW(aes128Encrypt("hello", c.key, c.iv), CryptoError);
    EXPECT_THROW(aes128Decrypt(sealed, c.key, c.iv), CryptoError);
  }
}

TEST(CryptoUtilTest, Base64SkipsCharactersOutsideTheAlphabet) {
  const std::string_view inputs[] = {
      "O/Ge2TD8\n4AY1AX8g\r\n+LcDQw==", " O/Ge 2TD84AY1AX8g+LcDQw== \t",
      "O/Sr6AE99ZD8DA9r+JwDRe==\n", "O/Ge2TD84A*Y1AX8g+LcDQw==!"};
  for (auto input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_EQ(aes128Decrypt(input, aesKey, aesOffset), "hello");
  }
}

TEST(CryptoUtilTest, UndecodableOrDamagedInputThrows) {
  // Nothing of the alphabet left, padding inside, a wrong length, then a tampered last block.
  const std::string_view inputs[] = {"!!!!", "O/Ge=2TD84AY1AX8g+LcDQw=", "O/Ge2TD84AY1AX8g+LcDQ",
                                     "O/Ge2TD84AY1AX8g+LcEQw=="};
  for (auto input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_THROW(aes128Decrypt(input, aesKey, aesOffset), CryptoError);
  }
}

TEST(CryptoUtilTest, PlainBytesThatAreNotUtf8GiveNone) {
  // Sealed by openssl, so the case does not depend on how aes128Encrypt treats such bytes.
  const std::string sealed = openssl_encrypt("ok \xff\xfe", aesKey, aesOffset);
  // Without this stop, a failed openssl run would pass an empty input on to the decryption.
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(aes128Decrypt(sealed, aesKey, aesOffset), std::nullopt);
}

TEST(CryptoUtilTest, Md5IsLowerCaseHex) {
  struct Case {
    std::string_view content, digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"hello", "5d41402abc4b2a76b9719d911017c592"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"}};
  for (const auto& c : cases) EXPECT_EQ(md5(c.content), c.digest) << c.content;
  EXPECT_EQ(md5("Grüße").size(), 32u);
}

}  // namespace
}  // namespace zyvra::CryptoUtil
