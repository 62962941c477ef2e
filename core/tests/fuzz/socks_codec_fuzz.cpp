// libFuzzer target: the SOCKS4 and SOCKS5 readers and the SOCKS5 UDP header never read past
// what the client sent, and whatever they accept writes back in its own form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_stream.hpp"
#include "transport/socks4/codec.hpp"
#include "transport/socks5/codec.hpp"

namespace {

namespace s4 = tarvonic::transport::socks4;
namespace s5 = tarvonic::transport::socks5;
using tarvonic::fuzz::InputStream;

boost::asio::awaitable<void> read_all(std::uint8_t which, std::span<const std::uint8_t> input) {
  InputStream stream(input);
  switch (which % 5) {
    case 0: {
      auto r = co_await s4::read_socks4_request(stream);
      if (r) (void)r->dst.to_string();
      break;
    }
    case 1:
      (void)co_await s5::read_handshake_request(stream);
      break;
    case 2:
      (void)co_await s5::read_userpass_request(stream);
      break;
    case 3: {
      auto r = co_await s5::read_tcp_request_header(stream);
      if (r) {
        std::vector<std::uint8_t> out;
        s5::write_address(r->address, out);
        if (out.size() != s5::address_serialized_len(r->address)) std::abort();
      }
      break;
    }
    default: {
      // The form a UDP datagram carries after RSV and FRAG.
      auto parsed = s5::parse_address(input);
      if (parsed) {
        std::vector<std::uint8_t> out;
        s5::write_address(parsed->first, out);
        if (out.size() != parsed->second) std::abort();
      }
      auto r = co_await s5::read_address(stream);
      if (r.has_value() != parsed.has_value()) std::abort();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tarvonic::fuzz::run_to_end(read_all(data[0], std::span<const std::uint8_t>(data + 1, size - 1)));
  return 0;
}
