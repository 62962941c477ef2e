// libFuzzer target: reading any bytes ends cleanly, within the input, and what it reads agrees
// with the header it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "Utils/dns_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto rr = zyvra::DNSRR::deserialize(std::span<const std::uint8_t>(data, size));
  if (rr.Questions.size() > rr.QDCount || rr.Answers.size() > rr.ANCount) std::abort();
  if (rr.ResponseCode != 0 && (rr.QDCount || rr.ANCount || !rr.Questions.empty())) std::abort();
  try {
    (void)rr.serialize();
  } catch (const std::length_error&) {
    // A label read back as \DDD text can be longer than a label may be written.
  }
  return 0;
}
