#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "inbound/tun/packet_queue.hpp"
#include "inbound/tun/tcp/flow_buffers.hpp"
#include "session/address.hpp"

namespace tarvonic::inbound::tun::tcp {

inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kInterfaceChannelClosed =
    "interface send channel closed unexpectly";

// A flow's stack socket: it listens on the flow's exact destination and takes the flow's SYN.
struct TcpSocketConfig {
  SocketAddr client;
  SocketAddr target;
  std::size_t recv_buffer = 65536;
  std::size_t send_buffer = 32768;
  std::optional<std::chrono::milliseconds> keep_alive;
  // Unacknowledged data or FIN that sees no acknowledgement for this long aborts the flow.
  std::chrono::milliseconds timeout{30000};
};

// What the frame handler registers for a SYN. Without buffers the record carries a repeated SYN
// of a flow already registered: it reaches the stack in order after the first, and no second flow
// is made.
struct NewTcpFlow {
  TcpSocketConfig socket;
  std::vector<std::uint8_t> first_frame;
  std::shared_ptr<FlowBuffers> buffers;
};

// The handle of the user-space TCP stack and its thread. Everything the stack does happens on
// that thread (and lwIP's own timer thread, under lwIP's core lock); others reach it only through
// the queues below, two flags, each flow's FlowBuffers and the wake token.
class TunTcpStack {
 public:
  // Starts the stack thread with a device of this MTU. `executor` runs whoever waits on the device
  // send queue. Fails with "failed to spawn thread" when the system refuses the thread.
  static Result<std::unique_ptr<TunTcpStack>> start(std::uint32_t mtu,
                                                    boost::asio::any_io_executor executor);
  // Stops and joins the thread; the flows left are freed without a FIN or a reset.
  ~TunTcpStack();
  TunTcpStack(const TunTcpStack&) = delete;
  TunTcpStack& operator=(const TunTcpStack&) = delete;

  void register_flow(NewTcpFlow flow);
  // Copies the frame for the stack thread. Fails with "interface send channel closed unexpectly"
  // once the thread has ended.
  Result<void> push_frame(std::span<const std::uint8_t> frame);
  void wake() { shared_->waker->wake(); }

  const std::shared_ptr<StackWaker>& waker() const { return shared_->waker; }
  // Packets the stack emits, complete IP packets for the tun.
  PacketQueue& device_send_queue() { return *shared_->out; }
  bool running() const { return shared_->running.load(); }

  // What the thread and the handle share.
  struct Shared {
    std::shared_ptr<StackWaker> waker = std::make_shared<StackWaker>();
    std::shared_ptr<PacketQueue> out;
    std::atomic<bool> running{true};
    std::atomic<bool> frames_waiting{false};
    std::atomic<bool> thread_ended{false};
    std::mutex mutex;  // the two queues below, for a push or a swap
    std::deque<std::vector<std::uint8_t>> frames;
    std::deque<NewTcpFlow> registrations;
  };

 private:
  explicit TunTcpStack(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void stop();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace tarvonic::inbound::tun::tcp
