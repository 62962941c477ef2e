/*
 * Moves packets between a tun device and the core with five coroutines on one strand. Each frame
 * read is parsed, reassembled if fragmented, and sent on by protocol: TCP and ICMP to the stack,
 * UDP to an association, DNS queries to a detached task. Packets for the device come back through
 * two queues, one filled by the stack and one shared by UDP replies and DNS answers. The flow
 * table, the reassembler and the joining flag have no lock, so they may be touched only from that
 * strand. An object is built by create and then handed to run, which owns it until the task ends.
 */
#include "inbound/tun/tun_inbound.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/dns/dns_handle.hpp"
#include "app/dns/server_failure.hpp"
#include "common/async.hpp"
#include "context/workers.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/dns/message.hpp"
#include "inbound/tun/ip_packet.hpp"
#include "inbound/tun/tcp_segments.hpp"
#include "inbound/tun/tun_tcp_session.hpp"

namespace tarvonic::inbound::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Errors, cancellation included, come back as an error code in the result tuple instead of being
// thrown, so every wait below checks its code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The two buffer sizes apply to flows when the inbound options leave theirs unset.
constexpr std::size_t kDefaultRecvBuffer = 65536;
constexpr std::size_t kDefaultSendBuffer = 32768;
// An answer is sent as one IPv4 datagram and is not split, so its limit is what such a datagram
// can carry.
constexpr std::size_t kMaxDnsAnswer = kMaxUdpPayloadV4;

// Flows and associations run on the runtime itself, not on the strand that may run this task.
using common::runtime_executor;
// Seen before a source waits again: a cancellation may have come while it yielded.
using common::cancelled;

// Items a source serves before the others of the strand get their turn. A turn per item would
// hand the strand to another thread of the runtime for every packet.
constexpr int kItemsPerTurn = 32;
// Packets of the stack taken from its queue at once, so that runs of segments can be joined.
constexpr std::size_t kStackBatch = 64;

// Lets the other sources of the strand have their turn.
asio::awaitable<void> yield() {
  // Posting to the coroutine's own executor puts its continuation behind the handlers already
  // queued there, which is what gives them their turn.
  co_await asio::post(asio::bind_executor(co_await asio::this_coro::executor, asio::use_awaitable));
}

// The sources return this when they notice a cancellation themselves, so it ends them as a plain
// result and not as an exception.
Error cancellation_error() { return Error(ErrorKind::Interrupted, "tun inbound cancelled"); }

// A flow counts as alive until both directions are closed: with the receive half closed and the
// send half still open it is alive. Null, as given by an expired weak pointer, means gone. The
// halves are read under the buffers' lock because the flow is worked on by other threads.
bool flow_alive(const std::shared_ptr<tcp::FlowBuffers>& buffers) {
  if (!buffers) return false;
  std::lock_guard lock(buffers->lock);
  return buffers->recv_half != tcp::HalfState::Closed ||
         buffers->send_half != tcp::HalfState::Closed;
}

}  // namespace

// The version is the high four bits of the first byte: 0x45 gives 4 and the prefix 0, 0, 0, 2,
// while 0x60 gives 6 and the prefix 0, 0, 0, 30. No other header field is looked at.
Result<std::array<std::uint8_t, kFramePrefixLen>> packet_information(
    std::span<const std::uint8_t> packet) {
  // Must come before the switch, which reads the first byte.
  if (packet.empty()) return fail(ErrorKind::InvalidInput, "empty packet");
  std::uint32_t family = 0;
  switch (packet[0] >> 4) {
    case 4:
      family = kFamilyInet;
      break;
    case 6:
      family = kFamilyInet6;
      break;
    default:
      return fail(ErrorKind::InvalidData, "neither an IPv4 or IPv6 packet");
  }
  return std::array<std::uint8_t, kFramePrefixLen>{
      static_cast<std::uint8_t>(family >> 24), static_cast<std::uint8_t>(family >> 16),
      static_cast<std::uint8_t>(family >> 8), static_cast<std::uint8_t>(family)};
}

// Tries the write first and waits only when the device would block, then offers the whole packet
// again. The caller must keep the packet's bytes alive until this completes, since only a span is
// held across the wait.
asio::awaitable<Result<void>> write_with_packet_information(TunDevice& device,
                                                            asio::posix::stream_descriptor& d,
                                                            std::span<const std::uint8_t> packet) {
  auto prefix_of = packet_information(packet);
  if (!prefix_of) co_return std::unexpected(prefix_of.error());
  const auto& prefix = *prefix_of;
  for (;;) {
    auto written = device.write_frame(prefix, packet);
    if (written) {
      // The count includes the 4 prefix bytes, so a 1500-byte packet must report 1504. A short
      // write is an error and is not continued, because each write to a tun device is a packet of
      // its own and the remainder would be taken for a new one.
      if (*written != packet.size() + kFramePrefixLen) {
        co_return fail(ErrorKind::Other,
                       fmt::format("write_vectored header {} bytes, packet {} bytes, but sent {} "
                                   "bytes",
                                   kFramePrefixLen, packet.size(), *written));
      }
      co_return Result<void>{};
    }
    // Only a full device is worth waiting for; any other error goes to the caller at once.
    if (written.error().kind() != ErrorKind::WouldBlock) co_return std::unexpected(written.error());
    auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_write, kAwait);
    if (ec) co_return fail(Error::from_code(ec));
  }
}

// The descriptor is built from the member executor_, since the parameter has been moved from by
// then. This needs executor_ to be declared before descriptor_ in the class.
TunInbound::TunInbound(TunDevice device, asio::any_io_executor executor)
    : device_(std::move(device)), executor_(std::move(executor)), descriptor_(executor_) {}

// Also runs on an object that create gave up halfway, hence the checks for queues not yet made and
// a descriptor not yet assigned.
TunInbound::~TunInbound() {
  // Associations first: their tasks stop writing; then the queues close for anyone left.
  udp_.reset();
  // Closing wakes whoever still holds the queue: a DNS answer waiting to be sent gets an error and
  // drops its packet instead of waiting for a reader that is gone.
  if (tun_tx_) tun_tx_->close();
  if (keepalive_) keepalive_->close();
  stack_.reset();
  // The device owns the descriptor; the reactor only lets go of it.
  if (descriptor_.is_open()) descriptor_.release();
}

// Builds the parts in the order they depend on each other. An early return after the object exists
// drops it, and its destructor then undoes what was set up so far.
asio::awaitable<Result<std::unique_ptr<TunInbound>>> TunInbound::create(
    TunDeviceConfig device, std::optional<Clock::duration> udp_idle,
    component::dialer::ListenOptions inbound, std::shared_ptr<dispatcher::Dispatcher> dispatcher,
    std::shared_ptr<app::dns::DnsHandle> dns,
    std::optional<std::chrono::milliseconds> flow_timeout) {
  // Taken from the caller's executor, so that flows, associations and DNS tasks do not end up on a
  // strand the caller may be running on.
  auto ex = runtime_executor(co_await asio::this_coro::executor);
  // A descriptor wins over the name; the name is used only when no descriptor is given.
  auto dev = device.fd ? TunDevice::from_fd(*device.fd) : TunDevice::create(device.name);
  if (!dev) co_return std::unexpected(dev.error());
  // Needed before any read: on a blocking descriptor an idle device would hold up the whole strand
  // inside read_frame instead of reporting WouldBlock.
  if (auto nb = dev->set_nonblocking(); !nb) co_return std::unexpected(nb.error());
  const int mtu = dev->mtu();

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<TunInbound> self(new TunInbound(std::move(*dev), ex));
  boost::system::error_code ec;
  // Uses the descriptor number of the device already moved into the object. From here two members
  // refer to one descriptor, and the destructor makes sure only the device closes it.
  self->descriptor_.assign(self->device_.fd(), ec);
  if (ec) co_return fail(Error::from_code(ec));
  self->inbound_ = inbound;
  self->flow_timeout_ = flow_timeout.value_or(kFlowTimeout);
  self->dispatcher_ = std::move(dispatcher);
  self->dns_ = std::move(dns);
  self->tun_tx_ = std::make_shared<TunTx>(ex, kTunTxCapacity);
  self->keepalive_ =
      std::make_shared<association::KeepAliveChannel>(ex, association::kKeepAliveCapacity);
  // Needs the dispatcher, the reply queue and the keep-alive channel, so it comes after all three.
  // Its writer shares the reply queue that write_udp_replies drains.
  self->udp_ = std::make_unique<association::UdpAssociationManager>(
      ex, udp_idle.value_or(kUdpIdleLimit), std::nullopt, self->dispatcher_->core(),
      self->dispatcher_, std::make_shared<TunUdpWriter>(self->tun_tx_), self->keepalive_,
      association::kTunInbound);
  auto stack = tcp::TunTcpStack::start(static_cast<std::uint32_t>(mtu), ex);
  if (!stack) co_return std::unexpected(stack.error());
  self->stack_ = std::move(*stack);
  co_return self;
}

// The coroutine holds the unique pointer as its parameter, so the object outlives body, which
// works through a bare this. The strand is made here and not kept in the object, because only the
// sources belong on it.
asio::awaitable<Result<void>> TunInbound::run(std::unique_ptr<TunInbound> self) {
  auto strand = asio::make_strand(self->executor_);
  auto result = co_await asio::co_spawn(strand, self->body(), asio::use_awaitable);
  co_return result;
}

asio::awaitable<Result<void>> TunInbound::body() {
  // With throwing switched off, a cancelled source goes on to its own check and returns an error.
  // The setting belongs to one coroutine thread, so each source sets it again for itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A device without a name is not checked, since mtu() would only give its default for it. An MTU
  // of 4 or less is refused.
  if (!device_.name().empty()) {
    int mtu = device_.mtu();
    if (mtu <= static_cast<int>(kFramePrefixLen)) {
      co_return fail(ErrorKind::InvalidInput, fmt::format("tun device MTU {} is too small", mtu));
    }
  }
  TV_INFO(kTunTarget, "tarvonic using tun device: {}", device_.name());
  // The first source to end ends the task; the others are cancelled then.
  auto ended = co_await (read_device() || write_stack_packets() || write_udp_replies() ||
                         refresh_associations() || housekeeping());
  // All five results have the same type, so the visit takes whichever source ended first, whatever
  // its place in the expression.
  co_return std::visit([](auto& r) { return Result<void>(std::move(r)); }, ended);
}

// Frames one after the other; every few of them the other sources get their turn.
asio::awaitable<Result<void>> TunInbound::read_device() {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Room for the prefix and 65536 packet bytes, 65540 in all. The buffer is reused for every
  // frame, so whatever must outlive handle_ip_frame has to be copied there.
  std::vector<std::uint8_t> buf(kReadBufferSize, 0);
  for (int served = 1;; ++served) {
    auto n = device_.read_frame(buf);
    if (!n) {
      if (n.error().kind() != ErrorKind::WouldBlock) co_return std::unexpected(n.error());
      // The wait ends the source on a cancellation that comes during it; this check catches one
      // that came earlier. The || in body returns only when every source has finished, so a source
      // that missed its cancellation would keep the task from ending.
      if (co_await cancelled()) co_return fail(cancellation_error());
      auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
      if (ec) co_return fail(Error::from_code(ec));
      // Skips the turn count check below, as the wait has already let the other sources run.
      continue;
    }
    std::span<std::uint8_t> frame(buf.data(), *n);
    // A frame of 4 bytes or fewer holds no packet. This and a failed handle_ip_frame are only
    // logged, so one bad packet does not stop the device.
    if (frame.size() <= kFramePrefixLen) {
      TV_ERROR(kTunTarget, "[TUN] packet too short, length: {}", frame.size());
    } else if (auto handled = co_await handle_ip_frame(frame.subspan(kFramePrefixLen)); !handled) {
      TV_ERROR(kTunTarget, "[TUN] handle IP frame failed, error: {}", handled.error().text());
    }
    if (served % kItemsPerTurn == 0) {
      co_await yield();
      if (co_await cancelled()) co_return fail(cancellation_error());
    }
  }
}

// Empties the stack's queue in batches of up to 64, then sleeps on its doorbell. Within a batch
// the packets keep their order, whether written singly or joined.
asio::awaitable<Result<void>> TunInbound::write_stack_packets() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& out = stack_->device_send_queue();
  std::vector<std::vector<std::uint8_t>> batch;
  batch.reserve(kStackBatch);
  for (;;) {
    while (out.pop_some(batch, kStackBatch) > 0) {
      std::span<const std::vector<std::uint8_t>> left(batch);
      while (!left.empty()) {
        SegmentRun run;
        // Joining is tried only when the device supports it and has not refused it before.
        // Otherwise the run stays as constructed and the packet goes out alone.
        if (device_.joins_segments() && joining_) run = segment_run(left);
        if (run.count > 1) {
          co_await write_joined(left.first(run.count), run);
        } else {
          co_await write_packet(left.front());
        }
        // Steps over what was just written. The loop ends only if a run covers at least one
        // packet, and that includes a default-constructed run.
        left = left.subspan(run.count);
      }
      batch.clear();
      co_await yield();
    }
    if (co_await cancelled()) co_return fail(cancellation_error());
    // Checked after the queue has been drained, so packets left in a closed queue are still
    // written before the source ends.
    if (out.closed_and_empty()) co_return fail(ErrorKind::BrokenPipe, std::string(kChannelClosed));
    auto [ec] = co_await out.doorbell().async_receive(kAwait);
    if (ec) co_return fail(ErrorKind::BrokenPipe, std::string(kChannelClosed));
  }
}

// Writes one packet at a time and takes the next only when it is done. While the device is not
// writable the queue fills up, and senders that wait for room are slowed with it.
asio::awaitable<Result<void>> TunInbound::write_udp_replies() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [ec, packet] = co_await tun_tx_->async_receive(kAwait);
    if (ec) co_return fail(ErrorKind::BrokenPipe, std::string(kChannelClosed));
    co_await write_packet(packet);
    if (co_await cancelled()) co_return fail(cancellation_error());
  }
}

asio::awaitable<Result<void>> TunInbound::refresh_associations() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [ec, client] = co_await keepalive_->async_receive(kAwait);
    if (ec) co_return fail(ErrorKind::BrokenPipe, std::string(kKeepAliveClosed));
    // The lookup renews the entry; an address without one is ignored.
    udp_->keep_alive(client);
    if (co_await cancelled()) co_return fail(cancellation_error());
  }
}

// The first round runs at once, the next ones every 60 seconds. A cancelled timer gives an error
// code, which ends the source.
asio::awaitable<Result<void>> TunInbound::housekeeping() {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    udp_->clean_expired();
    prune_flows();
    timer.expires_after(kHousekeepingPeriod);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return fail(Error::from_code(ec));
  }
}

// A packet that cannot be written is logged and lost, as on a real link, so the calling source
// goes on with the next one.
asio::awaitable<void> TunInbound::write_packet(std::span<const std::uint8_t> packet) {
  auto r = co_await write_with_packet_information(device_, descriptor_, packet);
  if (!r) {
    TV_ERROR(kTunTarget, "[TUN] failed to set packet information, error: {}, {}", r.error().text(),
             packet_summary(packet));
  }
}

asio::awaitable<void> TunInbound::write_joined(std::span<const std::vector<std::uint8_t>> packets,
                                               const SegmentRun& run) {
  // A run comes from one batch, so its pieces fit one array.
  static_assert(kStackBatch + 1 <= TunDevice::kMaxPacketPieces);
  // Kept in this coroutine's frame because pieces points into it, also across the wait for a
  // writable device.
  auto header = joined_header(packets, run);
  std::array<iovec, kStackBatch + 1> pieces;
  pieces[0] = iovec{header.data(), run.header_len};
  // The shared header comes first, then each packet from behind its own header. Three packets of
  // 1500 bytes with a 40-byte header give pieces of 40, 1460, 1460 and 1460 bytes, 4420 in all.
  // The cast is there because iovec has only a non-const pointer.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    pieces[i + 1] = iovec{const_cast<std::uint8_t*>(packets[i].data()) + run.header_len,
                          packets[i].size() - run.header_len};
  }
  const auto used = std::span<const iovec>(pieces).first(packets.size() + 1);
  for (;;) {
    auto written =
        device_.write_segments(used, run.ip_header_len, run.header_len, run.segment_size);
    // Only the full length counts as success; a shorter count takes the fallback below, like an
    // error.
    if (written && *written == run.total_len) co_return;
    if (!written && written.error().kind() == ErrorKind::WouldBlock) {
      auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write, kAwait);
      if (!ec) continue;
    }
    // A kernel that refuses the joined packet gets the segments one by one, now and from then on.
    TV_WARN(kTunTarget, "[TUN] joined TCP segments refused by the device ({}), writing them singly",
            written ? fmt::format("{} of {} bytes written", *written, run.total_len)
                    : written.error().text());
    joining_ = false;
    for (const auto& p : packets) co_await write_packet(p);
    co_return;
  }
}

// Only weak pointers are kept, so the table does not hold a finished flow's buffers in memory,
// just its key. The size left over sets the next early pruning in start_flow.
void TunInbound::prune_flows() {
  std::erase_if(flows_, [](const auto& kv) { return !flow_alive(kv.second.lock()); });
  flows_pruned_at_ = flows_.size();
}

asio::awaitable<Result<void>> TunInbound::handle_ip_frame(std::span<std::uint8_t> frame) {
  auto ip = IpPacket::parse(frame);
  if (!ip) co_return std::unexpected(ip.error());
  // Runs before the protocol and the version are looked at, so it drops packets of any kind that
  // have a header and nothing behind it.
  if (ip->payload().empty()) {
    TV_WARN(kTunTarget,
            "ignore invalid UDP packet(payload size is zero): src_ip: {}, dst_ip: {}, payload: {}",
            ip->src_addr().to_string(), ip->dst_addr().to_string(), byte_list(ip->payload()));
    co_return Result<void>{};
  }
  // Only IPv4 traffic is served.
  if (ip->version() == IpPacket::Version::V6) co_return Result<void>{};
  if (ip->is_fragment()) {
    // A fragment's payload is not a header of its protocol: only the whole datagram goes on.
    const auto dropped = fragments_.dropped();
    auto whole = fragments_.add(frame, Clock::now());
    if (fragments_.dropped() != dropped) {
      TV_DEBUG(kTunTarget, "IP fragments dropped (protocol: {}), {} datagrams so far",
               protocol_name(ip->protocol()), fragments_.dropped());
    }
    if (!whole) co_return Result<void>{};
    // The whole datagram goes through the same checks again and must no longer be marked as a
    // fragment. It stays in this frame, so the span is valid until the nested call returns.
    co_return co_await handle_ip_frame(*whole);
  }
  switch (ip->protocol()) {
    case kProtoIcmp:
    case kProtoIcmpv6:
      co_return stack_->push_frame(frame);
    case kProtoTcp:
      co_return handle_tcp(*ip, frame);
    case kProtoUdp:
      co_await handle_udp(*ip);
      co_return Result<void>{};
    default:
      TV_DEBUG(kTunTarget, "IP packet ignored (protocol: {})", protocol_name(ip->protocol()));
      co_return Result<void>{};
  }
}

// Only a SYN without ACK can open a flow; every other segment goes straight to the stack. Parse
// and start failures are logged here with both endpoints and then count as handled, so read_device
// does not log them again.
Result<void> TunInbound::handle_tcp(const IpPacket& ip, std::span<std::uint8_t> frame) {
  auto tcp = TcpHeaderView::parse(ip.payload());
  if (!tcp) {
    TV_ERROR(kTunTarget, "invalid TCP packet err: {}, src_ip: {}, dst_ip: {}, payload: {} bytes",
             tcp.error().text(), ip.src_addr().to_string(), ip.dst_addr().to_string(),
             ip.payload().size());
    return {};
  }
  SocketAddr client(ip.src_addr(), tcp->src_port);
  SocketAddr target(ip.dst_addr(), tcp->dst_port);
  if (!tcp->syn_without_ack()) return stack_->push_frame(frame);

  // An entry whose flow has closed does not match, so a client that reuses its port gets a new
  // flow. No buffers are set on the repeated registration, as the flow already has its own.
  if (auto it = flows_.find(FlowKey{client, target});
      it != flows_.end() && flow_alive(it->second.lock())) {
    // A retransmitted SYN: the flow exists, only the stack hears of it again.
    tcp::NewTcpFlow again;
    again.socket.client = client;
    again.socket.target = target;
    again.first_frame.assign(frame.begin(), frame.end());
    stack_->register_flow(std::move(again));
    return {};
  }
  if (auto started = start_flow(client, target, frame); !started) {
    TV_ERROR(kTunTarget, "handle TCP packet failed, error: {}, {} <-> {}, packet: {} bytes",
             started.error().text(), to_string(client), to_string(target), ip.payload().size());
  }
  return {};
}

// Checks all settings before anything is registered, so a refused SYN leaves no trace in the stack
// or the table.
Result<void> TunInbound::start_flow(const SocketAddr& client, const SocketAddr& target,
                                    std::span<const std::uint8_t> frame) {
  tcp::TcpSocketConfig socket;
  socket.client = client;
  socket.target = target;
  socket.recv_buffer = inbound_.recv_buffer_size.value_or(kDefaultRecvBuffer);
  socket.send_buffer = inbound_.send_buffer_size.value_or(kDefaultSendBuffer);
  socket.timeout = flow_timeout_;
  if (inbound_.keepalive) {
    socket.keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(*inbound_.keepalive);
  }
  // Exactly 1 GiB is still allowed.
  if (socket.recv_buffer > kMaxRecvBuffer) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("receive buffer of {} bytes is larger than 1 GiB", socket.recv_buffer));
  }
  if (socket.recv_buffer == 0 || socket.send_buffer == 0) {
    return fail(ErrorKind::InvalidInput, "socket buffers must hold at least one byte");
  }
  if (target.port() == 0) return fail(ErrorKind::Other, "listen error: Unaddressable");
  TV_DEBUG(kTunTarget, "[TUN] created TCP connection for {} <-> {}", to_string(client),
           to_string(target));

  // The flow's relay runs beside the device's loop, not on its thread.
  auto ex = next_worker(executor_);
  // A second pick moves the relay off this inbound's own executor when there is another worker.
  // With a single worker there is no choice and it stays.
  if (ex == executor_ && all_workers(executor_).size() > 1) ex = next_worker(executor_);
  // The constructor takes the send size before the receive size; both are plain sizes, so swapping
  // them would compile.
  auto buffers = std::make_shared<tcp::FlowBuffers>(ex, socket.send_buffer, socket.recv_buffer);
  tcp::NewTcpFlow flow;
  flow.socket = socket;
  flow.first_frame.assign(frame.begin(), frame.end());
  flow.buffers = buffers;
  // The stack hears of the flow, with its SYN, before the relay starts. The buffers are shared by
  // the stack and the relay's stream, and each keeps them alive.
  stack_->register_flow(std::move(flow));

  // Overwrites the entry of a closed flow with the same endpoints.
  flows_[FlowKey{client, target}] = buffers;
  // Gone flows leave the table on the housekeeping tick, and sooner when it has doubled.
  if (flows_.size() > 2 * flows_pruned_at_ + 1024) prune_flows();

  asio::co_spawn(ex,
                 TunTcpSession::run(client, target, dispatcher_,
                                    std::make_unique<tcp::TunTcpStream>(buffers, stack_->waker())),
                 asio::detached);
  return {};
}

asio::awaitable<void> TunInbound::handle_udp(const IpPacket& ip) {
  auto udp = UdpDatagramView::parse(ip.payload());
  if (!udp) {
    TV_ERROR(kTunTarget, "invalid UDP packet err: {}, src_ip: {}, dst_ip: {}, payload: {} bytes",
             udp.error().text(), ip.src_addr().to_string(), ip.dst_addr().to_string(),
             ip.payload().size());
    co_return;
  }
  SocketAddr client(ip.src_addr(), udp->src_port);
  SocketAddr target(ip.dst_addr(), udp->dst_port);
  // Without a DNS handle, port 53 is treated like any other port and the query goes out through an
  // association.
  if (udp->dst_port == kDnsPort && dns_) {
    answer_dns(ip, client, target, udp->data);
    co_return;
  }
  TV_TRACE(kTunTarget, "[TUN] UDP {} -> {} payload.size: {} bytes", to_string(client),
           to_string(target), udp->data.size());
  // A failed send loses the datagram, which UDP allows, so it is logged and not returned.
  if (auto sent = udp_->send(client, Address(target), udp->data); !sent) {
    TV_DEBUG(kTunTarget, "[TUN] UDP {} -> {} payload.size: {} bytes failed, error: {}",
             to_string(client), to_string(target), udp->data.size(), sent.error().text());
  }
}

namespace {

// One DNS query of the tun, answered on its own so that a slow upstream holds up nothing else;
// the answer joins the UDP replies on their way into the device.
asio::awaitable<void> answer_query(std::shared_ptr<app::dns::DnsHandle> dns,
                                   std::shared_ptr<TunTx> tun_tx,
                                   std::shared_ptr<std::atomic<std::size_t>> in_flight,
                                   dns::Message query, SocketAddr client, SocketAddr server) {
  // The destructor gives the slot back on every way out: each co_return, an exception, or the
  // coroutine being destroyed while it waits. The counter is shared, not a member reference,
  // because this task can outlive the inbound.
  struct Done {
    std::atomic<std::size_t>& n;
    ~Done() { --n; }
  } done{*in_flight};
  auto answer = co_await dns->handle(query);
  if (!answer) {
    TV_DEBUG(kTunTarget, "[TUN] DNS lookup for {} failed: {}", to_string(client),
             answer.error().chain_text());
    // The client gets a failure reply at once instead of waiting for its own timeout.
    answer = app::dns::server_failure(query);
  }
  auto wire = answer->encode();
  if (!wire || wire->size() > kMaxDnsAnswer) {
    TV_DEBUG(
        kTunTarget, "[TUN] DNS answer for {} dropped: {}", to_string(client),
        wire ? fmt::format("{} bytes do not fit one packet", wire->size()) : wire.error().text());
    co_return;
  }
  // Source and destination are swapped against the query: the answer must appear to come from the
  // server the client asked, or the client would not match it to its query.
  auto packet = build_udp_packet(server, client, *wire);
  if (!packet) co_return;
  // Waits while the queue is full and fails once the inbound has closed it.
  auto [ec] = co_await tun_tx->async_send(boost::system::error_code{}, std::move(*packet), kAwait);
  if (ec)
    TV_DEBUG(kTunTarget, "[TUN] DNS answer for {} dropped: {}", to_string(client), kTunTxClosed);
}

}  // namespace

void TunInbound::answer_dns(const IpPacket& ip, const SocketAddr& client, const SocketAddr& target,
                            std::span<const std::uint8_t> data) {
  // Decoded before a slot is taken, so malformed queries do not count against the limit.
  auto query = dns::Message::decode(data);
  if (!query) {
    TV_ERROR(kTunTarget,
             "invalid UDP packet (dns message decode) err: {}, src_ip: {}, dst_ip: {}, payload: {} "
             "bytes",
             query.error().text(), ip.src_addr().to_string(), ip.dst_addr().to_string(),
             ip.payload().size());
    return;
  }
  // fetch_add returns the count before this query. At 1023 the query is accepted as number 1024;
  // at 1024 it is refused and the addition undone. Counting first and checking after keeps this
  // correct while finished answers lower the count on other threads.
  if (dns_in_flight_->fetch_add(1) >= kMaxDnsInFlight) {
    --*dns_in_flight_;
    TV_DEBUG(kTunTarget, "[TUN] DNS query from {} dropped: {} queries are waiting",
             to_string(client), kMaxDnsInFlight);
    return;
  }
  // Runs on the runtime and not on the strand, so everything is passed as a copy or a shared
  // pointer and nothing refers to this object or to the read buffer.
  asio::co_spawn(executor_,
                 answer_query(dns_, tun_tx_, dns_in_flight_, std::move(*query), client, target),
                 asio::detached);
}

}  // namespace tarvonic::inbound::tun
