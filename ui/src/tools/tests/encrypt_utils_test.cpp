/*
 * Checks that EncryptUtils gives the same AES-128-CBC cipher text as the host's CryptoUtil and the
 * openssl program, that each opens what the others sealed, that malformed input throws, and how
 * the per-user key is derived. The tests depend on an openssl program that can be started by name,
 * which the openssl() helper feeds through its standard input.
 */
#include "tools/encrypt_utils.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <Utils/crypto_util.hpp>
#include <string>
#include <vector>

#include "zyvra/builtin_aes.hpp"

namespace appcore::tools {
namespace {

// The lengths probe the padding: "a" leaves a block part full, "sixteen bytes!!!" is exactly 16
// bytes and so gains a whole block of padding, and 1000 is 62 blocks and 8 bytes. The fourth adds
// multi-byte characters and a line break.
const std::vector<std::string> kTexts = {"a", "sixteen bytes!!!", R"({"token":"t0k","uuid":"u-1"})",
                                         "Grüße 世界 🚀\nzweite Zeile", std::string(1000, 'x')};

// The loop variable is unsigned so that a byte from 0x80 up cannot become a negative index: 0xe4
// gives "e", then "4".
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// openssl enc over the build key and IV, in or out of Base64 on one line.
std::string openssl(bool decrypt, const std::string& input) {
  QProcess process;
  // -K and -iv take raw values in hex, not a passphrase, so openssl derives no key and puts no
  // salt header before the cipher text.
  QStringList arguments = {"enc",     "-aes-128-cbc",
                           "-base64", "-A",
                           "-K",      QString::fromStdString(hex(zyvra::kBuiltinAesKey)),
                           "-iv",     QString::fromStdString(hex(zyvra::kBuiltinAesIv))};
  if (decrypt) arguments << "-d";
  process.start("openssl", arguments);
  EXPECT_TRUE(process.waitForStarted(10'000));
  process.write(input.data(), static_cast<qint64>(input.size()));
  // openssl reads until its input ends; without this the wait below would run into its limit.
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(10'000));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput().toStdString();
}

TEST(EncryptUtils, TheEmptyTextIsOneBlockOfPadding) {
  EXPECT_EQ(EncryptUtils::aesEncrypt(""), "s8F+TkezOA4p+CtfVt69Zw==");
  EXPECT_EQ(EncryptUtils::aesDecrypt("s8F+TkezOA4p+CtfVt69Zw=="), "");
  // The host's utility keeps the empty text as it is.
  EXPECT_EQ(
      zyvra::CryptoUtil::aes128Encrypt("", zyvra::CryptoUtil::aesKey, zyvra::CryptoUtil::aesOffset),
      "");
}

// Comparing cipher texts works only because key, IV and padding are fixed: a random IV would
// already break the second call.
TEST(EncryptUtils, AgreesWithTheHostAndWithOpenssl) {
  for (const auto& text : kTexts) {
    const std::string ours = EncryptUtils::aesEncrypt(text);
    EXPECT_EQ(ours, EncryptUtils::aesEncryptWithKey(text));
    EXPECT_EQ(ours, EncryptUtils::aesEncrypt(text)) << "fixed IV";
    EXPECT_EQ(ours, zyvra::CryptoUtil::aes128Encrypt(text, zyvra::CryptoUtil::aesKey,
                                                     zyvra::CryptoUtil::aesOffset));
    EXPECT_EQ(zyvra::CryptoUtil::aes128Decrypt(ours, zyvra::CryptoUtil::aesKey,
                                               zyvra::CryptoUtil::aesOffset),
              text);
    EXPECT_EQ(EncryptUtils::aesDecrypt(ours), text);
    EXPECT_EQ(openssl(false, text), ours);
    EXPECT_EQ(openssl(true, ours), text);
    EXPECT_EQ(EncryptUtils::aesDecrypt(openssl(false, text)), text);
  }
}

TEST(EncryptUtils, MalformedCipherTextAndKeysRaise) {
  // "hello" is padded to one 16-byte block, so its Base64 has 24 characters ending in "==".
  // Cutting two leaves 22, which is no multiple of four.
  const std::string good = EncryptUtils::aesEncrypt("hello");
  // In the last entry "x" stands for 110001, of which only the top two bits carry data. A lenient
  // decoder would read the same bytes as from "Zw==", the valid text of the first test.
  const std::vector<std::string> bad = {
      "not base64!",                                     // characters outside the alphabet
      "abc",                                             // length
      good.substr(0, good.size() - 2),                   // padding dropped
      "QUJDRA==",                                        // 4 bytes: not a whole block
      EncryptUtils::encodeBase64(std::string(16, 'z')),  // one block, wrong padding inside
      "s8F+TkezOA4p+CtfVt69Zx==",                        // stray bits under the padding
  };
  for (const auto& text : bad) {
    EXPECT_THROW(EncryptUtils::aesDecrypt(text), EncryptError) << text;
  }
  // The cipher text is valid here, so the exception can only come from the key, of 0 and then 5
  // bytes.
  EXPECT_THROW(EncryptUtils::aesDecryptWithKeyOffset("", good), EncryptError);
  EXPECT_THROW(EncryptUtils::aesDecryptWithKeyOffset("short", good), EncryptError);
}

TEST(EncryptUtils, ThePerUserKey) {
  using appcore::entities::UserInfoResponseData;
  EXPECT_EQ(EncryptUtils::getAESSecret(std::nullopt), std::nullopt);
  UserInfoResponseData user;
  user.token = "t";
  // A token alone gives no key; the uuid is what the derivation needs.
  EXPECT_EQ(EncryptUtils::getAESSecret(user), std::nullopt);
  user.uuid = "2b7e1516-28ae-d2a6";
  const auto secret = EncryptUtils::getAESSecret(user);
  ASSERT_TRUE(secret);
  // The key is the first 16 characters of the MD5 hex text, used as 16 bytes and not decoded to 8.
  EXPECT_EQ(*secret,
            zyvra::CryptoUtil::md5(std::string(zyvra::kBuiltinAesKey) + *user.uuid).substr(0, 16));
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(EncryptUtils::getAESSecret(user), secret);
  // What the back end encrypts with it, the key opens.
  const std::string list = R"([{"city":"Oslo"}])";
  // The per-user key replaces only the key: the IV stays the built-in one, which is why the call
  // below passes none.
  const std::string sealed = zyvra::CryptoUtil::aes128Encrypt(list, *secret, zyvra::kBuiltinAesIv);
  EXPECT_EQ(EncryptUtils::aesDecryptWithKeyOffset(*secret, sealed), list);
}

}  // namespace
}  // namespace appcore::tools
