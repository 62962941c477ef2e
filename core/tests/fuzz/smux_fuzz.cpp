// libFuzzer target: the smux session's reader on what a relay sends: frame heads, then the
// frames' data for two open streams. The session must end (the input ends with the data) with
// no stray read and nothing left running.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz_stream.hpp"
#include "outbound/smux/mux/mux.hpp"

namespace mux = tarvonic::outbound::smux::mux;
using tarvonic::Result;

namespace {

// The input as the relay's side of the transport, a few bytes at a time.
class InputTransport final : public mux::Transport {
 public:
  explicit InputTransport(std::span<const std::uint8_t> input) : input_(input) {}
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min<std::size_t>({buf.size(), input_.size() - at_, 7});
    if (n > 0) std::memcpy(buf.data(), input_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override {
    co_return Result<void>{};
  }
  void close() override {}

 private:
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
};

boost::asio::awaitable<void> drain(std::unique_ptr<mux::MuxStream> stream) {
  std::uint8_t buf[512];
  for (;;) {
    auto got = co_await stream->read(buf);
    if (!got || *got == 0) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  mux::MuxConfig config;
  config.stream_buffer = 4096;
  config.session_buffer = 16384;
  auto session = mux::Mux::create(io.get_executor(),
                                  std::make_unique<InputTransport>(std::span(data, size)), config);
  session->start([](Result<void>) {});
  for (int i = 0; i < 2; ++i) {
    auto stream = session->open_stream();
    if (!stream) break;
    boost::asio::co_spawn(io, drain(std::move(*stream)), boost::asio::detached);
  }
  auto abort = session->abort_handle();
  session.reset();
  // The session ends with the input; the bound only keeps a fault from holding the run.
  io.run_for(std::chrono::seconds(2));
  abort.abort();
  io.run_for(std::chrono::milliseconds(100));
  return 0;
}
