// libFuzzer target: the head of a DNS-over-HTTPS response (status line, headers, the empty
// line) as a name server sends it. A parsed head has a three-digit status.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dravik/dns/transport/https.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  auto parsed = tarvonic::dns::transport::parse_response_head(head);
  if (parsed && (parsed->status < 100 || parsed->status > 999)) std::abort();
  return 0;
}
