/*
 * Makes 16-byte identifiers from random bits and turns them into text and back. Random bytes come
 * from the kernel and then get fixed version and variant bits, while parsing takes the bytes as
 * written and checks neither. Text is written in upper case and read in either case.
 */
#include "NetworkKit/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace zyvra::network_kit {

namespace {

constexpr std::array<std::size_t, 4> kDashes = {8, 13, 18, 23};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID UUID::random() {
  UUID id;
  std::size_t filled = 0;
  while (filled < id.bytes_.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
    // again for the remainder.
    ssize_t got = ::getrandom(id.bytes_.data() + filled, id.bytes_.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No kernel source left: the library's device still gives unpredictable bytes.
      std::random_device device;
      for (auto& b : id.bytes_) b = static_cast<std::uint8_t>(device());
      break;
    }
  }
  // Marks version 4 and the standard variant: 0xF3 becomes 0x43 in byte 6, and 0xFF becomes 0xBF
  // in byte 8.
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0F) | 0x40);
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3F) | 0x80);
  return id;
}

std::optional<UUID> UUID::fromText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UUID id;
  std::size_t byte = 0;
  // The dashes leave groups of 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a
  // dash and 36 characters fill exactly 16 bytes.
  for (std::size_t i = 0; i < text.size();) {
    if (i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3]) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    int low = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes_[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

std::string UUID::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes_[i] >> 4];
    text += kDigits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace zyvra::network_kit
