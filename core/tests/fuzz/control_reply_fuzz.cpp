// libFuzzer target: the relay's reply on a trojanx control connection: one frame, then the
// session data taken from its parameters.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_stream.hpp"
#include "outbound/trojanx/control_connection.hpp"
#include "outbound/trojanx/trojanx_frame.hpp"

namespace tx = tarvonic::outbound::trojanx;

namespace {

boost::asio::awaitable<void> read_reply(std::span<const std::uint8_t> input) {
  tarvonic::fuzz::InputStream stream(input);
  auto reply = co_await tx::read_trojanx_frame(stream);
  if (!reply) co_return;
  auto session = tx::session_data_from_reply(*reply);
  if (!session) (void)session.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvonic::fuzz::run_to_end(read_reply(std::span<const std::uint8_t>(data, size)));
  return 0;
}
