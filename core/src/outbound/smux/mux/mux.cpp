/*
 * Runs a client-side smux session in which many streams share one connection. Outgoing bytes go
 * from write through enqueue into one queue, which write_loop takes whole and sends in one
 * transport write. Incoming bytes go from read_loop through parse_frames and deliver into chunks
 * kept per stream, which read empties. Callers and the session's coroutines meet only in state
 * guarded by the session lock, and they wait on signals with that lock released. A full stream or
 * session buffer stops reading of the connection, so one slow reader holds up its neighbours too.
 * A session ends through abort, whose first call fixes the result.
 */
#include "outbound/smux/mux/mux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <exception>

#include "context/workers.hpp"
#include "dravik-tracing/log.hpp"

namespace tarvonic::outbound::smux::mux {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr const char* kLogTarget = "tarvonic::proxy::smux::mux";
// Room for the largest frame and more: each read of the connection takes what it has, and
// every whole frame in it is handed over under one lock.
constexpr std::size_t kReadBuffer = 128 * 1024;
// Consecutive data frames of one stream in one read make one chunk up to this size, so its
// reader takes many frames' bytes in one copy.
constexpr std::size_t kChunkLimit = 64 * 1024;
constexpr std::uint64_t kMaxStreamId = 0xffffffffULL;
// A write buffer grown past this by a burst is let go once written, so an idle session keeps
// little.
constexpr std::size_t kKeptWriteBuffer = 128 * 1024;

// Whole seconds, saturating at 0 for a clock that went backwards.
std::int64_t whole_seconds(steady_clock::duration d) {
  // The cast drops the fraction, so 10.9 s counts as 10, and callers comparing with > 10 act only
  // from 11 s on.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The cause of the session's end is wrapped, so a stream's error tells why the session closed; a
// clean end leaves the plain message.
Error session_closed(const std::optional<Error>& cause) {
  if (cause) return Error(ErrorKind::BrokenPipe, "smux session closed", *cause);
  return Error(ErrorKind::BrokenPipe, "smux session closed");
}

Error cancelled() {
  return Error::from_code(boost::system::error_code(asio::error::operation_aborted));
}

// The size of the piece that a data frame of `sid` with `first` bytes starts, when the whole
// data frames of `sid` right after it (in `rest`) join it.
std::size_t piece_size(std::span<const std::uint8_t> rest, std::uint32_t sid, std::size_t first) {
  // Used only to reserve memory, so a low result costs a reallocation and no data. It stops at the
  // first frame of another kind, while parse_frames can go on joining across a NOP.
  std::size_t size = first;
  while (rest.size() >= kHeaderSize) {
    const FrameHeader h = decode_header(rest.first<kHeaderSize>());
    // The checks run in this order because the length is compared with what is left after the
    // header, which the loop condition has shown to be present.
    if (h.version != kVersion || h.command != static_cast<std::uint8_t>(Command::Psh) ||
        h.stream_id != sid || rest.size() - kHeaderSize < h.length ||
        size + h.length > kChunkLimit) {
      break;
    }
    size += h.length;
    rest = rest.subspan(kHeaderSize + h.length);
  }
  return size;
}

}  // namespace

// The adaptive type is a glibc extension and is not recursive: a thread that locks twice
// deadlocks. Methods that take the lock, such as abort, must therefore not be called with it held.
SessionLock::SessionLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

SessionLock::~SessionLock() { pthread_mutex_destroy(&mutex_); }

void SessionLock::lock() { pthread_mutex_lock(&mutex_); }

void SessionLock::unlock() { pthread_mutex_unlock(&mutex_); }

// A null pointer means that the coroutine ended normally. Otherwise the exception is rethrown
// here, as that is the way to reach its message.
void log_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    TV_ERROR(kLogTarget, "smux task ended with exception: {}", ex.what());
  } catch (...) {
    TV_ERROR(kLogTarget, "smux task ended with unknown exception");
  }
}

// The frame size is clamped to 1..65535: zero would keep write looping without progress, and more
// would not fit the 16-bit length field.
MuxCore::MuxCore(const asio::any_io_executor& executor, std::unique_ptr<Transport> transport,
                 MuxConfig config)
    : executor_(executor),
      session_executor_(serial_executor(executor)),
      transport_(std::move(transport)),
      config_(std::move(config)),
      max_frame_data_(std::clamp<std::size_t>(config_.max_frame_data, 1, kMaxFrameData)),
      tick_timer_(session_executor_),
      reader_wake_(executor),
      writer_wake_(executor),
      last_nop_(config_.clock()) {}

// The coroutine holds a shared pointer to the core, so the session can still write its queue after
// the Mux is gone.
void MuxCore::start(std::function<void(Result<void>)> on_exit) {
  asio::co_spawn(session_executor_, run(shared_from_this(), std::move(on_exit)), log_task_end);
}

// Lives as long as the reader does. Once reading ends for whatever reason, it aborts the session,
// which makes the other two loops finish.
asio::awaitable<void> MuxCore::run(std::shared_ptr<MuxCore> self,
                                   std::function<void(Result<void>)> on_exit) {
  asio::co_spawn(self->session_executor_, write_loop(self), log_task_end);
  asio::co_spawn(self->session_executor_, tick_loop(self), log_task_end);
  auto ended = co_await self->read_loop();
  // Does nothing if the session was already aborted. The result is therefore read back from
  // exit_error_: after a local close the reader may fail on the closed transport, yet on_exit
  // still gets success.
  self->abort(ended ? std::nullopt : std::optional<Error>(ended.error()));
  std::optional<Error> error;
  {
    std::lock_guard lock(self->mutex_);
    error = self->exit_error_;
  }
  if (on_exit) on_exit(error ? Result<void>(fail(*error)) : Result<void>{});
}

// Bytes from begin to end of the buffer are read but not yet used. Each round parses and delivers
// them first, and reads the transport only when no whole frame is left.
asio::awaitable<Result<void>> MuxCore::read_loop() {
  std::vector<std::uint8_t> in(kReadBuffer);
  std::vector<Received> got;
  std::size_t begin = 0;
  std::size_t end = 0;
  for (;;) {
    got.clear();
    const auto in_view = std::span(in).subspan(begin, end - begin);
    std::size_t parsed = 0;
    const auto fault = parse_frames(in_view, got, parsed);
    std::optional<std::uint32_t> blocked;
    // When a buffer fills, begin moves just past the piece that filled it. The pieces after it are
    // dropped from got and parsed again from the buffer next round, so nothing is lost.
    begin += deliver(got, parsed, blocked);
    if (blocked) {
      bool wait = true;
      while (wait) {
        // A wake-up only says that something changed, so the condition is checked again.
        // reader_blocked_ is updated under the same lock, so that read knows whether a wake-up is
        // needed.
        if (!co_await reader_wake_.wait()) co_return fail(cancelled());
        std::lock_guard lock(mutex_);
        wait = backpressured(*blocked);
        reader_blocked_ = wait;
      }
      continue;
    }
    // Checked after delivery, so the good frames ahead of a broken one still reach their streams.
    // If delivery was blocked, the fault is found again on the next parse.
    if (fault) co_return fail(*fault);
    // What is left is the start of a frame: moved to the front, the rest of it fits behind.
    if (begin > 0) {
      // The ranges may overlap, which memmove allows and memcpy does not.
      std::memmove(in.data(), in.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // The leftover is less than one frame, at most 65542 bytes of the 131072, so the span is never
    // empty and a result of 0 can be taken as the end of the connection.
    auto n = co_await transport_->read_some(std::span(in).subspan(end));
    if (!n) co_return fail(n.error());
    if (*n == 0) {
      // An empty buffer means that the peer stopped between frames, a clean end; leftover bytes
      // mean that a frame was cut off.
      if (end == 0) co_return Result<void>{};
      co_return fail(ErrorKind::UnexpectedEof, "smux: connection ended inside a frame");
    }
    end += *n;
  }
}

// Works on the reader's own buffers, so the copying needs no lock. Offsets count from the start of
// `in`, and `parsed` moves only past whole frames.
std::optional<Error> MuxCore::parse_frames(std::span<const std::uint8_t> in,
                                           std::vector<Received>& out, std::size_t& parsed) {
  std::size_t at = 0;
  while (in.size() - at >= kHeaderSize) {
    const FrameHeader h = decode_header(in.subspan(at).first<kHeaderSize>());
    if (h.version != kVersion) {
      return Error(ErrorKind::InvalidData,
                   fmt::format("smux: unsupported protocol version {}", h.version));
    }
    const auto command = static_cast<Command>(h.command);
    switch (command) {
      case Command::Nop:
        at += kHeaderSize;
        break;
      case Command::Syn:
        // Only the client opens streams here; a stream the relay opens has no taker.
        TV_TRACE(kLogTarget, "smux: ignoring stream {} opened by the peer", h.stream_id);
        at += kHeaderSize;
        break;
      case Command::Fin:
        at += kHeaderSize;
        out.push_back({command, h.stream_id, {}, at});
        break;
      case Command::Psh: {
        // The frame is incomplete: `parsed` stays at its header, so the caller keeps it until more
        // bytes arrive.
        if (in.size() - at < kHeaderSize + h.length) return std::nullopt;
        const auto data = in.subspan(at + kHeaderSize, h.length);
        at += kHeaderSize + h.length;
        // An empty data frame is dropped, because read counts on each queued chunk holding bytes.
        if (data.empty()) break;
        auto* last = out.empty() ? nullptr : &out.back();
        // Only the last piece can grow, which keeps the order between streams and FINs. Two frames
        // of 32768 bytes fill the limit of 65536 exactly, and a third starts a new piece.
        if (last && last->command == Command::Psh && last->stream_id == h.stream_id &&
            last->data.size() + data.size() <= kChunkLimit) {
          last->data.insert(last->data.end(), data.begin(), data.end());
          last->end = at;
        } else {
          out.push_back({command, h.stream_id, {}, at});
          out.back().data.reserve(piece_size(in.subspan(at), h.stream_id, data.size()));
          out.back().data.assign(data.begin(), data.end());
        }
        break;
      }
      default:
        return Error(ErrorKind::InvalidData,
                     fmt::format("smux: invalid command {}", static_cast<int>(h.command)));
    }
    parsed = at;
  }
  return std::nullopt;
}

// With nothing to hand over, for instance after only NOPs, the lock is not taken and the parsed
// bytes just count as used.
std::size_t MuxCore::deliver(std::vector<Received>& got, std::size_t parsed,
                             std::optional<std::uint32_t>& blocked) {
  if (got.empty()) return parsed;
  std::lock_guard lock(mutex_);
  for (auto& r : got) {
    if (r.command == Command::Fin) {
      on_fin(r.stream_id);
    } else if (r.command == Command::Psh && on_data(r.stream_id, std::move(r.data))) {
      reader_blocked_ = true;
      blocked = r.stream_id;
      return r.end;
    }
  }
  return parsed;
}

asio::awaitable<void> MuxCore::write_loop(std::shared_ptr<MuxCore> self) {
  std::vector<std::uint8_t> batch;
  for (;;) {
    std::vector<std::shared_ptr<StreamState>> wake;
    bool finish = false;
    batch.clear();
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) co_return;
      if (self->queue_.empty()) {
        // Closing takes effect only once the queue is empty, so frames queued before the close are
        // written first. Otherwise the writer is marked idle under the lock, and the next enqueue
        // asks for a wake-up.
        finish = self->closing_;
        self->writer_idle_ = !finish;
      } else {
        // Everything queued goes in one write; the queue keeps the batch's old room.
        batch.swap(self->queue_);
        wake.swap(self->send_waiters_);
        self->write_started_ = steady_clock::now();
      }
    }
    // Taking the queue made room for all waiting writers. They compete for it, and one that finds
    // the queue full again goes back to waiting.
    for (auto& st : wake) st->writable.raise();
    if (finish) {
      self->abort(std::nullopt);
      co_return;
    }
    if (batch.empty()) {
      if (!co_await self->writer_wake_.wait()) co_return;
      continue;
    }
    auto written = co_await self->transport_->write_all(batch);
    // clear() would keep the capacity, so swapping with an empty vector is what frees the memory.
    if (batch.capacity() > kKeptWriteBuffer) std::vector<std::uint8_t>().swap(batch);
    {
      std::lock_guard lock(self->mutex_);
      self->write_started_.reset();
    }
    if (!written) {
      self->abort(written.error());
      co_return;
    }
  }
}

// The wait yields its error as a value, so a cancelled timer does not throw; the closed check
// after it ends the loop.
asio::awaitable<void> MuxCore::tick_loop(std::shared_ptr<MuxCore> self) {
  for (;;) {
    self->tick_timer_.expires_after(self->config_.tick);
    co_await self->tick_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->is_closed()) co_return;
    self->tick();
  }
}

void MuxCore::tick() {
  std::optional<Error> fatal;
  std::vector<std::shared_ptr<StreamState>> expired;
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = config_.clock();
    // With an interval of 10, a NOP is queued at the first tick from 11 s on.
    if (whole_seconds(now - last_nop_) > config_.keepalive_interval.count()) {
      wake_writer |= enqueue(Command::Nop, 0);
      last_nop_ = now;
    }
    for (auto& [id, st] : streams_) {
      // Idle means nothing to do: a stream whose bytes wait for its reader, or whose bytes wait
      // in the connection behind a neighbour's full buffer, is merely paused.
      if (st->buffered > 0 || reader_blocked_) {
        st->last_activity = now;
      } else if (whole_seconds(now - st->last_activity) > config_.idle_timeout.count()) {
        expired.push_back(st);
      }
    }
    // A second pass is needed because detach erases from streams_, which would break the loop
    // above.
    for (auto& st : expired) {
      st->error = Error(ErrorKind::TimedOut, "smux stream idle timeout");
      if (!st->fin_sent) {
        wake_writer |= enqueue(Command::Fin, st->id);
        st->fin_sent = true;
      }
      detach(*st);
    }
    // Only noticed on a tick, so the session ends up to one tick later than the limit. The abort
    // itself has to wait until the lock is released.
    if (write_started_ && steady_clock::now() - *write_started_ > config_.write_timeout) {
      fatal = Error(ErrorKind::TimedOut, "smux: write to the connection timed out");
    }
  }
  if (wake_writer) writer_wake_.raise();
  for (auto& st : expired) {
    TV_TRACE(kLogTarget, "smux stream {} closed after {}s without traffic", st->id,
             config_.idle_timeout.count());
    st->readable.raise();
    st->writable.raise();
  }
  if (fatal) abort(std::move(fatal));
}

// Header and data go in under one hold of the lock, so frames do not interleave. The data must fit
// the 16-bit length. True comes once per idle spell, so callers making several calls must combine
// the results with |=.
bool MuxCore::enqueue(Command command, std::uint32_t sid, std::span<const std::uint8_t> data) {
  const FrameHeader h{kVersion, static_cast<std::uint8_t>(command),
                      static_cast<std::uint16_t>(data.size()), sid};
  const HeaderBytes head = encode_header(h);
  queue_.insert(queue_.end(), head.begin(), head.end());
  queue_.insert(queue_.end(), data.begin(), data.end());
  if (!writer_idle_) return false;
  writer_idle_ = false;
  return true;
}

// Takes the stream's unread bytes off the session total but leaves them in the stream, where they
// can still be read. The erase may drop the last reference but the caller's, so the caller must
// hold one. The frame reader is woken because room may have appeared.
void MuxCore::detach(StreamState& st) {
  if (st.detached) return;
  st.detached = true;
  buffered_bytes_ -= st.buffered;
  streams_.erase(st.id);
  reader_wake_.raise();
}

// The piece is accepted before the limits are checked, so a buffer can exceed its limit by up to
// one piece. True tells the frame reader to stop, not that data was refused.
bool MuxCore::on_data(std::uint32_t sid, std::vector<std::uint8_t> data) {
  auto it = streams_.find(sid);
  // Data for a stream we closed, or after the peer's FIN, has no reader.
  if (it == streams_.end() || it->second->fin_received) return false;
  auto& st = *it->second;
  st.buffered += data.size();
  buffered_bytes_ += data.size();
  st.chunks.push_back(std::move(data));
  st.last_activity = config_.clock();
  if (st.read_waiting) {
    st.read_waiting = false;
    st.readable.raise();
  }
  return st.buffered >= config_.stream_buffer || buffered_bytes_ >= config_.session_buffer;
}

void MuxCore::on_fin(std::uint32_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  // A copy of the pointer, not a reference: detach erases the table entry and would otherwise
  // destroy the stream while using it.
  auto st = it->second;
  st->fin_received = true;
  st->readable.raise();
  if (st->fin_sent) detach(*st);
}

// A stream that has left the table no longer blocks, and neither does a closed session, so the
// frame reader cannot wait for a reader that is gone.
bool MuxCore::backpressured(std::uint32_t sid) const {
  if (closed_) return false;
  if (buffered_bytes_ >= config_.session_buffer) return true;
  auto it = streams_.find(sid);
  return it != streams_.end() && it->second->buffered >= config_.stream_buffer;
}

Result<std::shared_ptr<StreamState>> MuxCore::open() {
  std::shared_ptr<StreamState> st;
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || closing_) return fail(session_closed(exit_error_));
    // Ids run 1, 3, 5 and so on up to 4294967295. The counter has 64 bits, so the next value,
    // 4294967297, is caught here instead of wrapping to an id already used.
    if (next_id_ > kMaxStreamId) {
      return fail(ErrorKind::Other, "smux: stream ids exhausted, a new session is needed");
    }
    const auto id = static_cast<std::uint32_t>(next_id_);
    next_id_ += 2;
    st = std::make_shared<StreamState>(id, executor_, config_.clock());
    streams_.emplace(id, st);
    // Queued under the same lock that adds the stream to the table, so SYN precedes the stream's
    // data.
    wake_writer = enqueue(Command::Syn, id);
  }
  if (wake_writer) writer_wake_.raise();
  return st;
}

std::size_t MuxCore::num_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

bool MuxCore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Only marks the session and wakes the writer, which aborts without an error once the queue is
// empty. If a write is under way, the writer sees the mark afterwards.
void MuxCore::close() {
  std::lock_guard lock(mutex_);
  if (closed_ || closing_) return;
  closing_ = true;
  writer_wake_.raise();
}

void MuxCore::abort(std::optional<Error> error) {
  std::vector<std::shared_ptr<StreamState>> streams;
  {
    std::lock_guard lock(mutex_);
    // Only the first call counts; it decides what on_exit reports.
    if (closed_) return;
    closed_ = true;
    exit_error_ = error;
    const Error stream_error = session_closed(error);
    for (auto& [id, st] : streams_) {
      if (!st->error) st->error = stream_error;
      // Marks the stream as no longer counted in the session total, which is reset below; a later
      // read of its leftover bytes must not subtract them again.
      st->detached = true;
      streams.push_back(st);
    }
    streams_.clear();
    queue_.clear();
    buffered_bytes_ = 0;
    send_waiters_.clear();
  }
  for (auto& st : streams) {
    st->readable.raise();
    st->writable.raise();
  }
  reader_wake_.raise();
  writer_wake_.raise();
  // Abort may come from another thread, while the transport and timer belong to the session
  // executor, so closing them is posted there. The captured pointer keeps the core alive until
  // then.
  asio::post(session_executor_, [self = shared_from_this()] {
    self->transport_->close();
    self->tick_timer_.cancel();
  });
}

// Buffered bytes come first, then the peer's FIN as 0, then the error, so data received before a
// failure is still delivered. The stream and the buffer must outlive the call.
asio::awaitable<Result<std::size_t>> MuxCore::read(StreamState& st, std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    std::size_t n = 0;
    bool wake_reader = false;
    {
      std::lock_guard lock(mutex_);
      if (st.buffered > 0) {
        // One read may span chunks. With chunks of 100 and 50 bytes and a buffer of 60, the first
        // read leaves offset at 60; the second takes the remaining 40, drops that chunk and takes
        // 20 of the next.
        while (n < buf.size() && !st.chunks.empty()) {
          auto& front = st.chunks.front();
          const std::size_t take = std::min(buf.size() - n, front.size() - st.offset);
          std::memcpy(buf.data() + n, front.data() + st.offset, take);
          n += take;
          st.offset += take;
          if (st.offset == front.size()) {
            st.chunks.pop_front();
            st.offset = 0;
          }
        }
        st.buffered -= n;
        // A detached stream's bytes have already left the session total, and subtracting them
        // twice would make the unsigned count wrap.
        if (!st.detached) buffered_bytes_ -= n;
        st.last_activity = config_.clock();
        wake_reader = reader_blocked_;
      } else {
        if (st.fin_received) co_return std::size_t{0};
        if (st.error) co_return fail(*st.error);
        st.read_waiting = true;
      }
    }
    if (wake_reader) reader_wake_.raise();
    if (n > 0) co_return n;
    if (!co_await st.readable.wait()) co_return fail(cancelled());
  }
}

// May accept only part of the buffer, so callers go on from the returned count. Success means
// queued, not sent.
asio::awaitable<Result<std::size_t>> MuxCore::write(std::shared_ptr<StreamState> state,
                                                    std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  StreamState& st = *state;
  for (;;) {
    bool wake_writer = false;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      if (st.error) co_return fail(*st.error);
      if (st.fin_sent) co_return fail(ErrorKind::BrokenPipe, "smux stream: write after shutdown");
      if (queue_.size() < config_.send_queue) {
        // As many frames as the queue takes, in one go; the writer sends them in one write.
        while (n < buf.size() && queue_.size() < config_.send_queue) {
          const std::size_t piece = std::min(buf.size() - n, max_frame_data_);
          wake_writer |= enqueue(Command::Psh, st.id, buf.subspan(n, piece));
          n += piece;
        }
        st.last_activity = config_.clock();
      } else {
        // Registered under the same lock that found the queue full, so the writer cannot empty it
        // unnoticed in between.
        send_waiters_.push_back(state);
      }
    }
    if (wake_writer) writer_wake_.raise();
    if (n > 0) co_return n;
    if (!co_await st.writable.wait()) co_return fail(cancelled());
  }
}

// A repeated call succeeds without a second FIN. The stream leaves the table only when both sides
// have sent FIN; until then it still receives.
Result<void> MuxCore::close_write(StreamState& st) {
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    if (st.fin_sent) return {};
    if (st.error) return fail(*st.error);
    wake_writer = enqueue(Command::Fin, st.id);
    st.fin_sent = true;
    if (st.fin_received) detach(st);
  }
  if (wake_writer) writer_wake_.raise();
  return {};
}

// Gives up both directions at once: a FIN is queued if none was sent, and unread data stops
// counting against the session, which may let a blocked frame reader go on.
void MuxCore::release(StreamState& st) {
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    if (st.detached) return;
    if (!st.fin_sent && !closed_) {
      wake_writer = enqueue(Command::Fin, st.id);
      st.fin_sent = true;
    }
    detach(st);
  }
  if (wake_writer) writer_wake_.raise();
}

// Does nothing if the core is already gone. The locked pointer keeps it alive during the call.
void AbortHandle::abort() const {
  if (auto core = core_.lock()) {
    core->abort(Error(ErrorKind::ConnectionAborted, "smux session aborted"));
  }
}

std::shared_ptr<Mux> Mux::create(const asio::any_io_executor& executor,
                                 std::unique_ptr<Transport> transport, MuxConfig config) {
  auto core = std::make_shared<MuxCore>(executor, std::move(transport), std::move(config));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Mux>(new Mux(std::move(core)));
}

// Streams hold the Mux, so this runs after the last of them has gone. The core lives on in its
// coroutines to write out the queue.
Mux::~Mux() { core_->close(); }

void Mux::start(std::function<void(Result<void>)> on_exit) { core_->start(std::move(on_exit)); }

Result<std::unique_ptr<MuxStream>> Mux::open_stream() {
  auto st = core_->open();
  if (!st) return fail(st.error());
  return std::make_unique<MuxStream>(shared_from_this(), core_, std::move(*st));
}

// Runs before the members are destroyed, so the FIN is queued before a last reference to the Mux
// closes the session.
MuxStream::~MuxStream() { core_->release(*state_); }

awaitable<Result<std::size_t>> MuxStream::read(std::span<std::uint8_t> buf) {
  return core_->read(*state_, buf);
}

awaitable<Result<std::size_t>> MuxStream::write(std::span<const std::uint8_t> buf) {
  return core_->write(state_, buf);
}

// Success does not mean that earlier bytes have reached the transport; they may still be queued.
awaitable<Result<void>> MuxStream::flush() { co_return Result<void>{}; }

awaitable<Result<void>> MuxStream::shutdown() { co_return core_->close_write(*state_); }

}  // namespace tarvonic::outbound::smux::mux
