#include "inbound/tun/tcp/tun_tcp_stack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

#include "dravik-tracing/log.hpp"
#include "inbound/tun/flow_key.hpp"
#include "inbound/tun/tcp/virt_device.hpp"

namespace tarvonic::inbound::tun::tcp {

namespace {

using Clock = std::chrono::steady_clock;

// While it holds flows the thread looks at them at least this often, for their time-outs. lwIP's
// own timers (retransmission, delayed acknowledgement, keep-alive) run on lwIP's timer thread and
// do not depend on it.
constexpr std::chrono::milliseconds kFlowCheckPeriod{1000};
// How often a silent peer is asked to answer within one inactivity limit.
constexpr int kProbesPerTimeout = 3;
// lwIP's send buffer is built in at 64 KiB, which a flow through the tun sends in less than a
// round trip between the threads it passes. A flow may queue more, within lwIP's own limit on
// queued segments.
constexpr tcpwnd_size_t kSendBuffer = 192 * 1024;
static_assert(kSendBuffer / TCP_MSS < TCP_SND_QUEUELEN);
// The receive window is built in at 64 KiB too, and `tcp_recved` keeps it there. With the window
// scale lwIP announces, twice that still fits the header's field.
constexpr tcpwnd_size_t kRecvWindow = 0xffff << TCP_RCV_SCALE;

// Slots to ring once the locks are released. Each holds its flow's buffers: the flow may leave
// the stack and its stream be destroyed on a worker before the slot is rung.
using Rings = std::vector<std::shared_ptr<WakeSlot>>;

void collect(Rings& ring, const std::shared_ptr<FlowBuffers>& owner, WakeSlot& slot) {
  if (slot.take()) ring.emplace_back(owner, &slot);
}

std::string_view state_name(tcp_state s) {
  switch (s) {
    case CLOSED:
      return "Closed";
    case LISTEN:
      return "Listen";
    case SYN_SENT:
      return "SynSent";
    case SYN_RCVD:
      return "SynReceived";
    case ESTABLISHED:
      return "Established";
    case FIN_WAIT_1:
      return "FinWait1";
    case FIN_WAIT_2:
      return "FinWait2";
    case CLOSE_WAIT:
      return "CloseWait";
    case CLOSING:
      return "Closing";
    case LAST_ACK:
      return "LastAck";
    case TIME_WAIT:
      return "TimeWait";
  }
  return "Closed";
}

// Gives `n` bytes of window back to the peer, as `tcp_recved` does, but up to `kRecvWindow`
// where the peer scales windows.
void open_window(tcp_pcb* pcb, std::size_t n) {
  if ((pcb->flags & TF_WND_SCALE) == 0) {
    for (std::size_t left = n; left > 0;) {
      auto piece = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
      tcp_recved(pcb, piece);
      left -= piece;
    }
    return;
  }
  pcb->rcv_wnd =
      static_cast<tcpwnd_size_t>(std::min<std::size_t>(std::size_t{pcb->rcv_wnd} + n, kRecvWindow));
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// Every callback argument of ours starts with its kind: a pcb made by a listener carries the
// listener's argument until a flow claims it.
enum class ArgKind : std::uint8_t { Flow, Listener };

struct Listener {
  ArgKind kind = ArgKind::Listener;
  SocketAddr target;
  tcp_pcb* pcb = nullptr;
  int users = 0;  // flows whose connection has not been accepted yet
};

struct Flow {
  ArgKind kind = ArgKind::Flow;
  std::shared_ptr<FlowBuffers> buffers;
  TcpSocketConfig config;
  tcp_pcb* pcb = nullptr;
  Listener* listener = nullptr;
  bool gone = false;        // the stack socket no longer exists
  bool peer_fin = false;    // the peer has finished sending
  bool fin_queued = false;  // our FIN is queued
  bool removable = false;   // both halves closed with the socket: leaves at the end of the turn
  bool output_due = false;  // bytes were handed to the socket in this pass
  pbuf* pending = nullptr;  // received, not yet moved into the receive ring
  std::size_t pending_skip = 0;
  Clock::time_point heard_at{};   // the last segment from the peer
  Clock::time_point probed_at{};  // our last keep-alive probe of a silent peer
  std::shared_ptr<StackWaker> waker;
};

tcp_state flow_state(const Flow& f) {
  if (f.pcb != nullptr) return f.pcb->state;
  return f.gone ? CLOSED : LISTEN;
}

bool pcb_matches(const tcp_pcb* pcb, const TcpSocketConfig& c) {
  ip_addr_t remote = to_lwip(c.client.address());
  ip_addr_t local = to_lwip(c.target.address());
  return pcb->remote_port == c.client.port() && pcb->local_port == c.target.port() &&
         ip_addr_cmp(&pcb->remote_ip, &remote) && ip_addr_cmp(&pcb->local_ip, &local);
}

void free_pending(Flow& f) {
  if (f.pending != nullptr) pbuf_free(f.pending);
  f.pending = nullptr;
  f.pending_skip = 0;
}

void release_listener(Flow& f) {
  if (f.listener != nullptr) --f.listener->users;
  f.listener = nullptr;
}

// lwIP callbacks; all run under the core lock, on the stack thread or on lwIP's timer thread.

err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* f = static_cast<Flow*>(arg);
  if (f == nullptr || f->kind != ArgKind::Flow) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  if (p == nullptr) {
    f->peer_fin = true;
  } else if (f->pending == nullptr) {
    f->pending = p;
  } else {
    pbuf_cat(f->pending, p);
  }
  return ERR_OK;
}

// The socket is gone: reset by the peer, or aborted by lwIP's timers.
void on_err(void* arg, err_t) {
  auto* f = static_cast<Flow*>(arg);
  if (f == nullptr || f->kind != ArgKind::Flow) return;
  f->pcb = nullptr;
  f->gone = true;
  release_listener(*f);
  free_pending(*f);
  f->waker->wake();
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* f = static_cast<Flow*>(arg);
  if (err != ERR_OK || f == nullptr || f->kind != ArgKind::Flow || f->pcb != pcb) return ERR_VAL;
  release_listener(*f);
  return ERR_OK;
}

// Gives a pcb back to lwIP for good: it will send nothing more to us.
void detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

class StackThread {
 public:
  StackThread(std::shared_ptr<TunTcpStack::Shared> shared, std::uint32_t mtu)
      : shared_(std::move(shared)), mtu_(mtu) {}

  void run();

 private:
  void register_flow(NewTcpFlow reg, Clock::time_point now);
  void note_heard(std::span<const std::uint8_t> frame, Clock::time_point now);
  Listener* listener_for(const SocketAddr& target);
  void claim(Flow& f);
  void flow_pass(Clock::time_point now, Rings& ring);
  void serve(Flow& f, Clock::time_point now, Rings& ring);
  void close_send_half(Flow& f);
  void take_received(Flow& f, Rings& ring);
  bool send_queued(Flow& f, Clock::time_point now, Rings& ring);
  bool finish_if_closed(Flow& f, Rings& ring);
  void hand_back(Flow& f);
  void abort(Flow& f);
  void remove_closed();
  void close_idle_listeners();
  void teardown();

  std::shared_ptr<TunTcpStack::Shared> shared_;
  std::uint32_t mtu_;
  std::unique_ptr<VirtDevice> device_;
  std::vector<std::unique_ptr<Flow>> flows_;
  std::unordered_map<FlowKey, Flow*, FlowKeyHash> by_key_;
  std::unordered_map<SocketAddr, std::unique_ptr<Listener>> listeners_;
};

void StackThread::run() {
  {
    CoreLock lock;
    device_ = std::make_unique<VirtDevice>(mtu_, shared_->out);
  }
  Rings ring;
  while (shared_->running.load()) {
    std::deque<NewTcpFlow> regs;
    std::deque<std::vector<std::uint8_t>> frames;
    {
      std::lock_guard lock(shared_->mutex);
      regs.swap(shared_->registrations);
      frames.swap(shared_->frames);
    }
    if (frames.empty()) shared_->frames_waiting.store(false);

    auto now = Clock::now();
    bool traced = tracing::enabled(tracing::Level::Trace, kStackTarget);
    {
      CoreLock lock;
      VirtDevice::set_current(device_.get());
      for (auto& r : regs) register_flow(std::move(r), now);
      for (auto& frame : frames) {
        note_heard(frame, now);
        device_->input(frame);
      }
      flow_pass(now, ring);
      remove_closed();
      close_idle_listeners();
      VirtDevice::set_current(nullptr);
    }
    // Woken after the lock is gone: a woken task may call straight back into the stack.
    for (auto& slot : ring) slot->ring();
    ring.clear();
    if (traced && (!regs.empty() || !frames.empty())) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - now).count();
      TV_TRACE(kStackTarget, "VirtDevice::poll costed {}.{:03}s", us / 1000000, (us / 1000) % 1000);
    }

    if (shared_->frames_waiting.load()) continue;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->frames.empty() || !shared_->registrations.empty()) continue;
    }
    shared_->waker->sleep(
        flows_.empty() ? std::nullopt : std::optional<std::chrono::milliseconds>(kFlowCheckPeriod));
  }
  teardown();
  TV_TRACE(kStackTarget, "[TUN] VirtDevice::poll thread exited");
}

void StackThread::note_heard(std::span<const std::uint8_t> frame, Clock::time_point now) {
  auto key = tcp_flow_key(frame);
  if (!key) return;
  auto it = by_key_.find(*key);
  if (it == by_key_.end()) return;
  Flow& f = *it->second;
  f.heard_at = now;
  // As the stack does for every segment it takes: an answering peer is not probed to death.
  if (f.pcb != nullptr) f.pcb->persist_probe = 0;
}

Listener* StackThread::listener_for(const SocketAddr& target) {
  if (auto it = listeners_.find(target); it != listeners_.end()) return it->second.get();
  tcp_pcb* pcb = tcp_new_ip_type(target.address().is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) {
    TV_ERROR(kStackTarget, "listen error: out of memory for {}", to_string(target));
    return nullptr;
  }
  tcp_bind_netif(pcb, device_->interface());
  // Connections to one destination from many clients share its address and port.
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t addr = to_lwip(target.address());
  if (tcp_bind(pcb, &addr, target.port()) != ERR_OK) {
    TV_ERROR(kStackTarget, "listen error: InvalidState, {}", to_string(target));
    tcp_abort(pcb);
    return nullptr;
  }
  tcp_pcb* lpcb = tcp_listen(pcb);
  if (lpcb == nullptr) {
    TV_ERROR(kStackTarget, "listen error: InvalidState, {}", to_string(target));
    tcp_abort(pcb);
    return nullptr;
  }
  auto l = std::make_unique<Listener>();
  l->target = target;
  l->pcb = lpcb;
  tcp_arg(lpcb, l.get());
  tcp_accept(lpcb, on_accept);
  auto* raw = l.get();
  listeners_.emplace(target, std::move(l));
  return raw;
}

// Takes the pcb that the listener made for the flow's SYN: from now on its callbacks are ours.
void StackThread::claim(Flow& f) {
  if (f.pcb != nullptr || f.gone || f.listener == nullptr) return;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->state != SYN_RCVD || pcb->callback_arg != f.listener) continue;
    if (!pcb_matches(pcb, f.config)) continue;
    f.pcb = pcb;
    // Nothing is queued yet: the whole buffer is free.
    if (pcb->snd_buf < kSendBuffer) pcb->snd_buf = kSendBuffer;
    if ((pcb->flags & TF_WND_SCALE) != 0 && pcb->rcv_wnd < kRecvWindow) {
      pcb->rcv_wnd = kRecvWindow;
      tcp_update_rcv_ann_wnd(pcb);
    }
    tcp_arg(pcb, &f);
    tcp_recv(pcb, on_recv);
    tcp_err(pcb, on_err);
    if (f.config.keep_alive) {
      ip_set_option(pcb, SOF_KEEPALIVE);
      auto ms = static_cast<u32_t>(std::max<std::int64_t>(f.config.keep_alive->count(), 1));
      pcb->keep_idle = ms;
      pcb->keep_intvl = ms;
    }
    return;
  }
}

void StackThread::register_flow(NewTcpFlow reg, Clock::time_point now) {
  FlowKey key{reg.socket.client, reg.socket.target};
  if (!reg.buffers) {
    // A repeated SYN: the stack answers it from the connection it already has.
    device_->input(reg.first_frame);
    if (auto it = by_key_.find(key); it != by_key_.end()) claim(*it->second);
    return;
  }
  auto f = std::make_unique<Flow>();
  f->buffers = std::move(reg.buffers);
  f->config = reg.socket;
  f->waker = shared_->waker;
  f->heard_at = now;
  f->listener = listener_for(reg.socket.target);
  if (f->listener != nullptr) ++f->listener->users;
  Flow& flow = *f;
  flows_.push_back(std::move(f));
  // A flow of the same endpoints that is still closing loses its key: the new one is current.
  by_key_[key] = &flow;
  if (flow.listener != nullptr) {
    device_->input(reg.first_frame);
    claim(flow);
  }
}

void StackThread::flow_pass(Clock::time_point now, Rings& ring) {
  for (auto& f : flows_) {
    {
      std::lock_guard lock(f->buffers->lock);
      serve(*f, now, ring);
    }
    if (std::exchange(f->output_due, false) && f->pcb != nullptr) tcp_output(f->pcb);
  }
}

void StackThread::hand_back(Flow& f) {
  tcp_pcb* pcb = std::exchange(f.pcb, nullptr);
  detach(pcb);
  // Nothing is left to say on this connection: its time-wait would only hold the client's
  // address and port back from reuse.
  if (pcb->state == TIME_WAIT) {
    tcp_abandon(pcb, 0);
  } else if (tcp_close(pcb) != ERR_OK) {
    tcp_abort(pcb);
  }
  f.gone = true;
}

void StackThread::abort(Flow& f) {
  tcp_pcb* pcb = std::exchange(f.pcb, nullptr);
  detach(pcb);
  tcp_abort(pcb);
  f.gone = true;
  release_listener(f);
  free_pending(f);
}

// A flow whose socket is closed and whose received bytes are all in the ring: both halves end,
// whoever waits is woken, and the flow leaves at the end of the turn.
bool StackThread::finish_if_closed(Flow& f, Rings& ring) {
  if (f.removable || flow_state(f) != CLOSED || f.pending != nullptr) return f.removable;
  FlowBuffers& b = *f.buffers;
  if (auto it = by_key_.find(FlowKey{f.config.client, f.config.target});
      it != by_key_.end() && it->second == &f) {
    by_key_.erase(it);
  }
  f.removable = true;
  b.recv_half = HalfState::Closed;
  b.send_half = HalfState::Closed;
  collect(ring, f.buffers, b.send_waker);
  collect(ring, f.buffers, b.recv_waker);
  TV_TRACE(kStackTarget, "closed TCP connection");
  return true;
}

// One flow under its lock: its closing, the transfers each way, and the wake-ups they call for
// (collected in `ring`, rung after the locks are released).
void StackThread::serve(Flow& f, Clock::time_point now, Rings& ring) {
  if (finish_if_closed(f, ring)) return;
  close_send_half(f);
  take_received(f, ring);
  if (!send_queued(f, now, ring)) return;
  // A socket closed in this pass is done with in this pass too.
  finish_if_closed(f, ring);
}

// A stream that shut its writing down gets its FIN once everything it wrote is queued.
void StackThread::close_send_half(Flow& f) {
  FlowBuffers& b = *f.buffers;
  if (b.send_half == HalfState::ShutdownRequested && b.send.empty()) {
    TV_TRACE(kStackTarget, "closing TCP Write Half, {}", state_name(flow_state(f)));
    if (f.pcb != nullptr) {
      // A FIN after everything already queued; lwIP retries it itself when short of memory.
      if (tcp_shutdown(f.pcb, 0, 1) != ERR_OK) abort(f);
      f.fin_queued = true;
    } else {
      f.gone = true;
      release_listener(f);
    }
    b.send_half = HalfState::Closing;
  }
  if (f.pcb != nullptr && f.fin_queued && f.peer_fin) hand_back(f);
}

// The peer's bytes into the ring, and the end of the reading half once the socket has no more.
// Once the stream is gone nobody will read: the bytes are taken and dropped so that the peer can
// finish.
void StackThread::take_received(Flow& f, Rings& ring) {
  FlowBuffers& b = *f.buffers;
  bool reader = false;
  std::size_t moved = 0;
  bool discard = b.recv_half == HalfState::ShutdownRequested;
  while (f.pending != nullptr && (discard || !b.recv.full())) {
    pbuf* q = f.pending;
    auto piece = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(q->payload), q->len)
                     .subspan(f.pending_skip);
    std::size_t n = discard ? piece.size() : b.recv.write(piece);
    moved += n;
    f.pending_skip += n;
    if (f.pending_skip == q->len) {
      f.pending = q->next;
      q->next = nullptr;
      q->tot_len = q->len;
      pbuf_free(q);
      f.pending_skip = 0;
    }
  }
  if (moved > 0) {
    if (!discard) reader = true;
    if (f.pcb != nullptr) open_window(f.pcb, moved);
  }
  tcp_state st = flow_state(f);
  if (b.recv_half == HalfState::Open && f.pending == nullptr && st != SYN_RCVD &&
      st != ESTABLISHED && st != FIN_WAIT_1 && st != FIN_WAIT_2) {
    TV_TRACE(kStackTarget, "closed TCP Read Half, {}", state_name(st));
    b.recv_half = HalfState::Closed;
    reader = true;
  }
  if (reader) collect(ring, f.buffers, b.recv_waker);
}

// The stream's bytes to the socket, and the peer's liveness while it owes us an acknowledgement.
// False when a failed write ended the flow.
bool StackThread::send_queued(Flow& f, Clock::time_point now, Rings& ring) {
  FlowBuffers& b = *f.buffers;
  bool writer = false;
  while (f.pcb != nullptr && (f.pcb->state == ESTABLISHED || f.pcb->state == CLOSE_WAIT) &&
         !b.send.empty() && tcp_sndbuf(f.pcb) > 0 && tcp_sndqueuelen(f.pcb) < TCP_SND_QUEUELEN) {
    auto piece = b.send.readable();
    auto n = static_cast<u16_t>(
        std::min<std::size_t>({piece.size(), tcp_sndbuf(f.pcb), std::size_t{0xffff}}));
    // A push only where the bytes at hand end: segments between pushes can go to the device as
    // one packet.
    u8_t flags = TCP_WRITE_FLAG_COPY;
    if (b.send.size() > n) flags |= TCP_WRITE_FLAG_MORE;
    err_t err = tcp_write(f.pcb, piece.data(), n, flags);
    if (err == ERR_MEM) break;
    if (err != ERR_OK) {
      TV_ERROR(kStackTarget, "socket send error: InvalidState, {}", state_name(f.pcb->state));
      abort(f);
      if (b.send_half == HalfState::Open) b.send_half = HalfState::Closed;
      collect(ring, f.buffers, b.send_waker);
      finish_if_closed(f, ring);
      return false;
    }
    b.send.consume(n);
    writer = true;
  }
  // Sent after the flow's lock is released (see flow_pass): the stream need not wait for it.
  f.output_due = f.pcb != nullptr && writer;
  if (writer) collect(ring, f.buffers, b.send_waker);

  // A peer that owes us an acknowledgement and has sent nothing for too long is gone. One that
  // answers, even with a zero window, is alive; a silent one is asked before the limit runs out,
  // since the stack's own probes grow further apart than the limit. The probe carries a byte it
  // has not acknowledged, which any live peer answers (a bare keep-alive is not answered once the
  // stack's own probe has moved past it).
  if (f.pcb != nullptr) {
    if (f.pcb->unacked == nullptr && f.pcb->unsent == nullptr) {
      f.heard_at = now;
    } else if (now - f.heard_at > f.config.timeout) {
      TV_TRACE(kStackTarget, "TCP connection timed out, {}", state_name(f.pcb->state));
      abort(f);
    } else if (now - f.heard_at > f.config.timeout / kProbesPerTimeout &&
               now - f.probed_at > f.config.timeout / kProbesPerTimeout) {
      f.probed_at = now;
      tcp_zero_window_probe(f.pcb);
    }
  }
  return true;
}

void StackThread::remove_closed() {
  std::erase_if(flows_, [](const std::unique_ptr<Flow>& f) { return f->removable; });
}

void StackThread::close_idle_listeners() {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second->users > 0) {
      ++it;
      continue;
    }
    tcp_arg(it->second->pcb, nullptr);
    tcp_accept(it->second->pcb, nullptr);
    tcp_close(it->second->pcb);
    it = listeners_.erase(it);
  }
}

// The flows left are freed without a FIN or a reset; their streams see the end at once.
void StackThread::teardown() {
  Rings ring;
  {
    CoreLock lock;
    for (auto& f : flows_) {
      if (f->pcb != nullptr) {
        tcp_pcb* pcb = std::exchange(f->pcb, nullptr);
        detach(pcb);
        tcp_abandon(pcb, 0);
      }
      free_pending(*f);
      f->gone = true;
      f->listener = nullptr;
      std::lock_guard flow_lock(f->buffers->lock);
      f->buffers->recv_half = HalfState::Closed;
      f->buffers->send_half = HalfState::Closed;
      collect(ring, f->buffers, f->buffers->recv_waker);
      collect(ring, f->buffers, f->buffers->send_waker);
    }
    for (auto& [target, l] : listeners_) l->users = 0;
    close_idle_listeners();
    device_.reset();
  }
  for (auto& slot : ring) slot->ring();
  flows_.clear();
}

}  // namespace

Result<std::unique_ptr<TunTcpStack>> TunTcpStack::start(std::uint32_t mtu,
                                                        boost::asio::any_io_executor executor) {
  ensure_lwip_started();
  auto shared = std::make_shared<Shared>();
  shared->out = std::make_shared<PacketQueue>(executor);
  std::unique_ptr<TunTcpStack> stack(new TunTcpStack(shared));
  try {
    stack->thread_ = std::thread([shared, mtu] {
      StackThread(shared, mtu).run();
      shared->thread_ended.store(true);
      shared->out->close();
    });
  } catch (const std::system_error&) {
    return fail(ErrorKind::Other, std::string(kSpawnFailed));
  }
  return stack;
}

TunTcpStack::~TunTcpStack() { stop(); }

void TunTcpStack::stop() {
  shared_->running.store(false);
  wake();
  if (thread_.joinable()) thread_.join();
}

void TunTcpStack::register_flow(NewTcpFlow flow) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->registrations.push_back(std::move(flow));
  }
  wake();
}

Result<void> TunTcpStack::push_frame(std::span<const std::uint8_t> frame) {
  if (shared_->thread_ended.load()) {
    return fail(ErrorKind::BrokenPipe, std::string(kInterfaceChannelClosed));
  }
  // The thread takes every frame queued in one pass and looks again before it sleeps, so only
  // the frame that finds the queue empty needs to wake it.
  bool was_empty = false;
  {
    std::lock_guard lock(shared_->mutex);
    was_empty = shared_->frames.empty();
    shared_->frames.emplace_back(frame.begin(), frame.end());
  }
  shared_->frames_waiting.store(true);
  if (was_empty) wake();
  return {};
}

}  // namespace tarvonic::inbound::tun::tcp
