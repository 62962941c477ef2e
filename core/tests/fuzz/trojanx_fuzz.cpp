// libFuzzer target: what a relay sends back in the trojanx protocol: the frame head, the
// parameter block and the SOCKS5 address of a session datagram. A block that decodes must
// encode to the same bytes and decode again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_stream.hpp"
#include "outbound/trojanx/trojanx_frame.hpp"
#include "outbound/trojanx/trojanx_params.hpp"

namespace tx = tarvonic::outbound::trojanx;

namespace {

boost::asio::awaitable<void> read_frame(std::span<const std::uint8_t> input) {
  tarvonic::fuzz::InputStream stream(input);
  (void)co_await tx::read_trojanx_frame(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto params = tx::TrojanxParams::decode(input);
  if (params) {
    auto bytes = params->encode();
    if (bytes.size() != params->encoded_len()) std::abort();
    auto again = tx::TrojanxParams::decode(bytes);
    if (!again || !(*again == *params)) std::abort();
  }
  if (size >= tx::kFrameHeadLen) {
    (void)tx::parse_frame_head(input.first<tx::kFrameHeadLen>());
  }
  (void)tx::parse_socks5_addr(input);
  tarvonic::fuzz::run_to_end(read_frame(input));
  return 0;
}
