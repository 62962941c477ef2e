#pragma once

#include <memory>

#include "inbound/tun/tcp/flow_buffers.hpp"
#include "outbound/outbound.hpp"

namespace tarvonic::inbound::tun::tcp {

using boost::asio::awaitable;

inline constexpr std::string_view kBrokenPipeText = "tun stream closed for writing";

// The byte stream of one tun TCP flow. It only works on the flow's rings and half states and
// wakes the stack thread whenever it has given that thread work; releasing it asks the stack to
// close whatever half is still open.
class TunTcpStream final : public outbound::ProxyStream {
 public:
  TunTcpStream(std::shared_ptr<FlowBuffers> buffers, std::shared_ptr<StackWaker> stack)
      : buffers_(std::move(buffers)), stack_(std::move(stack)) {}
  ~TunTcpStream() override;
  TunTcpStream(const TunTcpStream&) = delete;
  TunTcpStream& operator=(const TunTcpStream&) = delete;

  awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  awaitable<Result<void>> flush() override;
  // Completes once the send half is closed, which is when the whole connection has ended.
  awaitable<Result<void>> shutdown() override;

 private:
  std::shared_ptr<FlowBuffers> buffers_;
  std::shared_ptr<StackWaker> stack_;
};

}  // namespace tarvonic::inbound::tun::tcp
