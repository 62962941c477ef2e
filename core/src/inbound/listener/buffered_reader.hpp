#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "outbound/outbound.hpp"

namespace tarvonic::inbound::listener {

using boost::asio::awaitable;

// A read buffer laid over another stream: small reads are served from one larger read. Bytes
// it holds are always handed out before the stream's later ones, so the reader itself can be
// relayed after a request has been parsed through it, and nothing the client sent is lost.
class BufferedReader final : public outbound::ProxyStream {
 public:
  BufferedReader(outbound::ProxyStream& inner, std::size_t capacity,
                 std::vector<std::uint8_t> initial = {})
      : inner_(inner), buf_(std::max(capacity, initial.size())), end_(initial.size()) {
    std::copy(initial.begin(), initial.end(), buf_.begin());
  }

  awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    return inner_.write(buf);
  }
  awaitable<Result<void>> flush() override { return inner_.flush(); }
  awaitable<Result<void>> shutdown() override { return inner_.shutdown(); }

  std::size_t buffered() const { return end_ - begin_; }
  // What to read on from once parsing is done: this reader while it holds bytes, else the
  // stream beneath it, a step less per read.
  outbound::ProxyStream& rest() {
    return buffered() > 0 ? static_cast<outbound::ProxyStream&>(*this) : inner_;
  }

 private:
  outbound::ProxyStream& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tarvonic::inbound::listener
