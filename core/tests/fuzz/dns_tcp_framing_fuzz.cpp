// libFuzzer target: a DNS-over-TCP (and TLS) reply as a name server sends it: the two-byte length,
// then the message, read in small pieces; what the reader gives must hold at least the announced
// length, and it is decoded as the transport does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dravik/dns/message.hpp"
#include "dravik/dns/transport/tcp.hpp"
#include "fuzz_stream.hpp"

namespace {

boost::asio::awaitable<void> read_reply(std::span<const std::uint8_t> input) {
  tarvonic::fuzz::InputSocket socket(co_await boost::asio::this_coro::executor, input);
  auto reply = co_await tarvonic::dns::transport::read_framed_response(socket);
  if (!reply) co_return;
  const std::size_t announced = input.size() >= 2 ? (std::size_t{input[0]} << 8 | input[1]) : 0;
  if (reply->size() < announced || reply->size() + 2 > input.size()) std::abort();
  (void)tarvonic::dns::Message::decode(*reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvonic::fuzz::run_to_end(read_reply(std::span<const std::uint8_t>(data, size)));
  return 0;
}
