/*
 * Tests the encryption of config files and the Base64 decoder beneath it. The file tests put a
 * plain config in a temporary folder, run encryptConfig or decryptConfig on it, and compare both
 * the returned text and what is left on disk. Since a successful call rewrites the file, tests
 * that need the earlier content store it again or keep a copy. The Base64 tests use no files and
 * compare the three decoding rules with each other.
 */
#include "TarvonicConfigCrypto/config_crypto.hpp"

#include <gtest/gtest.h>

#include <expected>

#include "TarvonicConfigCrypto/base64.hpp"
#include "test_support.hpp"

namespace zyvra::tarvonic_config {
namespace {

// A refusal and an empty result both come back as "", so this helper alone can't tell them apart.
std::string lenient(std::string_view text) {
  return base64Decode(text, Base64Input::skipUnknownPaddingOptional).value_or("");
}

constexpr std::string_view kKey = "0123456789abcdef";
constexpr std::string_view kIv = "fedcba9876543210";
// 51 bytes, which pad to 64 bytes of cipher text and so to 88 Base64 characters.
constexpr std::string_view kPlain = "port = 6789\nlog_level = 'info'\n[dns]\nenable = true\n";

class ConfigCryptoTest : public testing::TempFolderTest {
 protected:
  // Each call writes the plain text anew, so a test can return to the starting state by calling it
  // again.
  std::filesystem::path plainFile() {
    const auto path = file("tarvonic.toml");
    put(path, std::string(kPlain));
    return path;
  }
};

TEST_F(ConfigCryptoTest, CipherTextLengthFollowsThePadding) {
  for (const std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 47u, 100u}) {
    const std::string content(n, 'x');
    auto sealed = aes128Encrypt(content, kKey, kIv);
    ASSERT_TRUE(sealed) << n;
    // Padding always adds 1 to 16 bytes. For n = 15 that makes 16 bytes and 24 Base64 characters;
    // for n = 16 it makes 32 bytes and 44 characters.
    const std::size_t cipherBytes = 16 * (n / 16 + 1);
    EXPECT_EQ(sealed->size(), 4 * ((cipherBytes + 2) / 3)) << n;
    EXPECT_EQ(lenient(*sealed).size(), cipherBytes) << n;
    // The sealed text is a single line, without the breaks some Base64 writers insert.
    EXPECT_EQ(sealed->find_first_of("\r\n"), std::string::npos);
  }
  // A whole block of text gets a whole block of padding.
  EXPECT_EQ(lenient(*aes128Encrypt(std::string(16, 'a'), kKey, kIv)).size(), 32u);
}

TEST_F(ConfigCryptoTest, EncryptThenDecryptRestoresTheFileByteForByte) {
  const auto path = plainFile();
  auto sealed = encryptConfig(path, kKey, kIv);
  ASSERT_TRUE(sealed) << sealed.error().description();
  EXPECT_EQ(content(path), *sealed);
  EXPECT_EQ(mode(path), 0600u);
  auto plain = decryptConfig(path, kKey, kIv);
  ASSERT_TRUE(plain) << plain.error().description();
  EXPECT_EQ(*plain, kPlain);
  EXPECT_EQ(content(path), kPlain);
  // No temporary file may stay behind beside the config.
  EXPECT_EQ(entries(), std::vector<std::string>{"tarvonic.toml"});
}

TEST_F(ConfigCryptoTest, LongerKeysChooseTheWiderCipher) {
  for (const std::size_t length : {24u, 32u}) {
    // The same letter is repeated at each length, so the text would equal the 16-character result
    // if only the first 16 bytes of the key were used.
    const std::string key(length, 'k');
    const auto path = plainFile();
    auto sealed = encryptConfig(path, key, kIv);
    ASSERT_TRUE(sealed) << key.size();
    // A different key length gives a different cipher text for the same input.
    EXPECT_NE(*sealed, *aes128Encrypt(kPlain, std::string(16, 'k'), kIv));
    EXPECT_EQ(decryptConfig(path, key, kIv), std::string(kPlain));
  }
}

TEST_F(ConfigCryptoTest, CharactersOutsideTheAlphabetAreSkipped) {
  const auto path = plainFile();
  auto sealed = encryptConfig(path, kKey, kIv);
  ASSERT_TRUE(sealed);
  std::string broken;
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    // Puts a blank and a tab before characters 10, 30, 50 and so on, counted from 0, and a line
    // break before 20, 40, 60, to imitate text that was wrapped or pasted.
    if (i > 0 && i % 10 == 0) broken += (i % 20 == 0) ? "\r\n" : " \t";
    broken += (*sealed)[i];
  }
  put(path, broken + "\n");
  EXPECT_EQ(decryptConfig(path, kKey, kIv), std::string(kPlain));
}

// In CBC mode the IV is XORed into the first block only, and later blocks depend on the cipher
// text before them. A wrong IV therefore can't be noticed by the cipher itself, only by looking at
// the resulting text.
TEST_F(ConfigCryptoTest, WrongIvDamagesOnlyTheFirstBlock) {
  const auto path = plainFile();
  ASSERT_TRUE(encryptConfig(path, kKey, kIv));
  // Kept because the first decryption succeeds and replaces the file with damaged text.
  const std::string sealed = content(path);

  // Flipping the lowest bit of the IV flips the same bit of the first plain byte: still UTF-8.
  std::string nearIv(kIv);
  // The first plain byte 'p' (0x70) becomes 'q' (0x71).
  nearIv[0] ^= 0x01;
  auto damaged = decryptConfig(path, kKey, nearIv);
  ASSERT_TRUE(damaged) << damaged.error().description();
  std::string expected(kPlain);
  expected[0] ^= 0x01;
  EXPECT_EQ(*damaged, expected);
  EXPECT_EQ(content(path), expected);

  // Flipping the top bit makes the first byte a lead byte with no continuation: not UTF-8.
  put(path, sealed);
  std::string farIv(kIv);
  // 'p' (0x70) becomes 0xF0, which opens a four-byte UTF-8 sequence, but the next byte is a plain
  // 'o'.
  farIv[0] ^= static_cast<char>(0x80);
  auto refused = decryptConfig(path, kKey, farIv);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Failure(TarvonicConfigError::cryptoFailed));
  EXPECT_EQ(refused.error().description(), "crypto failed");
  // The refused result is not written: the file still holds the cipher text.
  EXPECT_EQ(content(path), sealed);
}

// Encryption does not notice that its input is already sealed. The 88 characters of the first pass
// pad to 96 bytes and become 128 characters, and each decryption takes off one layer.
TEST_F(ConfigCryptoTest, EncryptingTwiceNeedsTwoDecryptions) {
  const auto path = plainFile();
  auto once = encryptConfig(path, kKey, kIv);
  auto twice = encryptConfig(path, kKey, kIv);
  ASSERT_TRUE(once && twice);
  EXPECT_GT(twice->size(), once->size());
  EXPECT_EQ(decryptConfig(path, kKey, kIv), *once);
  EXPECT_EQ(decryptConfig(path, kKey, kIv), std::string(kPlain));
}

// The checks run in a fixed order: the file's existence, then an empty key, then an empty IV, and
// last the lengths, which the cipher refuses itself. The first case has an empty key as well, yet
// reports the missing file.
TEST_F(ConfigCryptoTest, FailuresComeInTheirOrderAndLeaveTheFile) {
  struct Case {
    std::string name;
    bool fileExists;
    std::string key;
    std::string iv;
    std::optional<TarvonicConfigError> error;  // none: the cipher's own error
  };
  const std::vector<Case> cases{
      {"missing file, empty key", false, "", "", TarvonicConfigError::configNotExist},
      {"empty key and IV", true, "", "", TarvonicConfigError::cryptoKeyInvalid},
      {"empty key", true, "", std::string(kIv), TarvonicConfigError::cryptoKeyInvalid},
      {"empty IV", true, std::string(kKey), "", TarvonicConfigError::cryptoIVInvalid},
      {"15-character key", true, "0123456789abcde", std::string(kIv), std::nullopt},
      {"17-character key", true, "0123456789abcdefg", std::string(kIv), std::nullopt},
      {"15-character IV", true, std::string(kKey), "fedcba987654321", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = file("case.toml");
    // The cases share one path, so what the previous case left must go first.
    std::filesystem::remove(path);
    if (c.fileExists) put(path, std::string(kPlain));
    // Both directions run on the same file, which works because a failed call leaves it unchanged.
    for (const bool encrypting : {true, false}) {
      auto result =
          encrypting ? encryptConfig(path, c.key, c.iv) : decryptConfig(path, c.key, c.iv);
      ASSERT_FALSE(result) << c.name;
      if (c.error) {
        EXPECT_EQ(result.error(), Failure(*c.error))
            << c.name << ": " << result.error().description();
      } else {
        EXPECT_NE(result.error().get<CipherError>(), nullptr)
            << c.name << ": " << result.error().description();
      }
      EXPECT_EQ(std::filesystem::exists(path), c.fileExists) << c.name;
      if (c.fileExists) {
        EXPECT_EQ(content(path), kPlain) << c.name;
      }
    }
  }
}

TEST_F(ConfigCryptoTest, TextOperationsOnEmptyAndBrokenInput) {
  // Empty text comes back empty without a look at the key or IV, whereas the file operations
  // refuse an empty key.
  EXPECT_EQ(aes128Encrypt("", "", ""), std::string());
  auto empty = aes128Decrypt("", "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::optional<std::string>(""));
  // Text that decodes to nothing, or to a partial block, is refused by the cipher.
  for (const std::string_view text : {"@@@@", "=AAA", "QUJD", "QUJDRA"}) {
    auto plain = aes128Decrypt(text, kKey, kIv);
    ASSERT_FALSE(plain) << text;
    EXPECT_NE(plain.error().get<CipherError>(), nullptr) << text;
  }
  auto accented = aes128Decrypt(*aes128Encrypt("élan", kKey, kIv), kKey, kIv);
  ASSERT_TRUE(accented);
  EXPECT_EQ(*accented, std::optional<std::string>("élan"));
}

TEST(Base64Test, DecodesWhatItEncodes) {
  // Lengths 0 to 6 cover each remainder by 3, and so each amount of padding, twice or more.
  for (const std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(lenient(base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(lenient("Zm\n9v\tYm E="), "fooba");
  // Padding may only close the text.
  EXPECT_EQ(lenient("Zm8=Zm8="), "");
  // One character carries 6 bits, too few for a byte.
  EXPECT_EQ(lenient("Z"), "");
}

// Each reader keeps its own accept/refuse rule over the one decoder.
TEST(Base64Test, EachRuleAcceptsAndRefusesItsOwnInput) {
  using R = Base64Input;
  using F = Base64Fault;
  struct Case {
    std::string_view text;
    R rule;
    std::expected<std::string, F> expected;
  };
  // The length is judged before the characters: under strict, a line break makes 9 characters and
  // is a length fault, while '*' in a text of 8 is a character fault. In "Zm9vYh==" the 'h' sets a
  // bit beyond the last whole byte; strict reports it as strayBits, skipUnknownPadded drops it.
  const Case cases[] = {
      {"Zm9vYg", R::skipUnknownPaddingOptional, "foob"},
      {"Zm9vYg", R::skipUnknownPadded, std::unexpected(F::length)},
      {"Zm9vYg", R::strict, std::unexpected(F::length)},
      {"Zm9v\nYg==", R::skipUnknownPaddingOptional, "foob"},
      {"Zm9v\nYg==", R::skipUnknownPadded, "foob"},
      {"Zm9v\nYg==", R::strict, std::unexpected(F::length)},
      {"Zm9v*g==", R::strict, std::unexpected(F::character)},
      {"Zm9vYg==", R::strict, "foob"},
      {"Zm9vYh==", R::strict, std::unexpected(F::strayBits)},
      {"Zm9vYh==", R::skipUnknownPadded, "foob"},
      {"Zm9vY===", R::skipUnknownPadded, std::unexpected(F::character)},
      {"Zm=vYg==", R::skipUnknownPadded, std::unexpected(F::character)},
      {"Zm9vY", R::skipUnknownPaddingOptional, std::unexpected(F::length)},
      {"", R::strict, ""},
      {"", R::skipUnknownPadded, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.text, c.rule), c.expected)
        << c.text << " rule " << static_cast<int>(c.rule);
  }
}

}  // namespace
}  // namespace zyvra::tarvonic_config
