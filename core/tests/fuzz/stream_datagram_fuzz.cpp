// libFuzzer target: datagram replies of a trojanx stream-mode association (a frame, the length,
// the payload), read one after another until the stream fails or ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz_stream.hpp"
#include "outbound/trojanx/trojanx_datagram.hpp"

namespace tx = tarvonic::outbound::trojanx;

namespace {

boost::asio::awaitable<void> read_replies(std::span<const std::uint8_t> input) {
  auto stream = std::make_shared<tarvonic::fuzz::InputStream>(input);
  auto halves = tx::TrojanxStreamDatagram(stream, tx::TrojanxRequest{}).split();
  std::array<std::uint8_t, 2048> buf{};
  for (int i = 0; i < 64; ++i) {
    auto reply = co_await halves.recv->recv_from(buf);
    if (!reply) co_return;
    if (reply->first > buf.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvonic::fuzz::run_to_end(read_replies(std::span<const std::uint8_t>(data, size)));
  return 0;
}
