// libFuzzer target: the trojan UDP packets a relay sends back on one stream (address, length,
// CRLF, payload), read one after another until the stream fails or ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_stream.hpp"
#include "outbound/trojan/trojan_request.hpp"

namespace {

boost::asio::awaitable<void> read_packets(std::span<const std::uint8_t> input) {
  tarvonic::fuzz::InputStream stream(input);
  std::array<std::uint8_t, 2048> buf{};
  for (int i = 0; i < 64; ++i) {
    auto packet = co_await tarvonic::outbound::trojan::read_trojan_udp_packet(stream, buf);
    if (!packet) co_return;
    if (packet->first > buf.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvonic::fuzz::run_to_end(read_packets(std::span<const std::uint8_t>(data, size)));
  return 0;
}
