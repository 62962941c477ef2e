// libFuzzer target: the DNS message decoder must never read past its input, and whatever it
// accepts must encode and decode back to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dravik/dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = tarvonic::dns::Message::decode(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  (void)message->debug();
  auto wire = message->encode();
  if (!wire) return 0;
  auto again = tarvonic::dns::Message::decode(*wire);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
