#pragma once

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "outbound/smux/mux/frame.hpp"
#include "outbound/smux/mux/signal.hpp"
#include "outbound/smux/mux/transport.hpp"

namespace tarvonic::outbound::smux::mux {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Completion of a detached smux task: nothing is expected to escape it, but what does is logged.
void log_task_end(std::exception_ptr e);

struct MuxConfig {
  // A NOP goes out once more than this many whole seconds passed since the last one.
  std::chrono::seconds keepalive_interval{10};
  // A stream without traffic for more than this many whole seconds is closed.
  std::chrono::seconds idle_timeout{30};
  // How often the two timers above are checked.
  std::chrono::milliseconds tick{500};
  // A write to the transport that takes longer ends the session.
  std::chrono::seconds write_timeout{30};
  std::size_t max_frame_data = 32768;
  // Received data waiting for its reader, per stream and for the session. Version 1 has no
  // per-stream window, so the only back-pressure is to stop reading the transport.
  std::size_t stream_buffer = 1 << 20;
  std::size_t session_buffer = 4 << 20;
  // Bytes queued for the transport before stream writes wait.
  std::size_t send_queue = 1 << 20;
  // Time for the keep-alive and idle checks; the write watchdog always uses the real clock.
  Clock clock = std::chrono::steady_clock::now;
};

// The session's lock. It is held for a hand-over of bytes or frames only, never across a wait:
// a thread that finds it taken spins a little before it sleeps, which spares a wake-up per
// hand-over between the session's worker and its streams' workers.
class SessionLock {
 public:
  SessionLock();
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

// One stream's state, guarded by its session's lock.
struct StreamState {
  StreamState(std::uint32_t id, const boost::asio::any_io_executor& executor,
              std::chrono::steady_clock::time_point now)
      : id(id), last_activity(now), readable(executor), writable(executor) {}

  const std::uint32_t id;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t offset = 0;  // already read from chunks.front()
  std::size_t buffered = 0;
  bool fin_received = false;
  bool fin_sent = false;
  bool detached = false;      // no longer in the session's table
  bool read_waiting = false;  // its reader waits for data; other wake-ups always go out
  std::optional<Error> error;
  std::chrono::steady_clock::time_point last_activity;
  Signal readable;
  Signal writable;
};

// The session: frame reader, frame writer and timers on one executor (its worker, or a strand
// on a shared context). Streams on other workers touch the shared state under one short lock
// per hand-over, never per frame, and wake the session's tasks by a post.
class MuxCore : public std::enable_shared_from_this<MuxCore> {
 public:
  MuxCore(const boost::asio::any_io_executor& executor, std::unique_ptr<Transport> transport,
          MuxConfig config);

  void start(std::function<void(Result<void>)> on_exit);
  Result<std::shared_ptr<StreamState>> open();
  std::size_t num_streams() const;
  bool is_closed() const;
  // No new streams; what is queued is written, then the transport closes.
  void close();
  // At once: every stream fails, the transport closes.
  void abort(std::optional<Error> error);

  boost::asio::awaitable<Result<std::size_t>> read(StreamState& st, std::span<std::uint8_t> buf);
  boost::asio::awaitable<Result<std::size_t>> write(std::shared_ptr<StreamState> state,
                                                    std::span<const std::uint8_t> buf);
  Result<void> close_write(StreamState& st);
  void release(StreamState& st);

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<MuxCore> self,
                                          std::function<void(Result<void>)> on_exit);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<MuxCore> self);
  static boost::asio::awaitable<void> tick_loop(std::shared_ptr<MuxCore> self);
  boost::asio::awaitable<Result<void>> read_loop();
  // What the whole frames of one connection read carry, in order; a stream's consecutive data
  // frames make one piece.
  struct Received {
    Command command;
    std::uint32_t stream_id;
    std::vector<std::uint8_t> data;
    std::size_t end;  // offset in the read just after the piece's last frame
  };
  // Parses the whole frames in `in` into `out`, copying their data, without the lock; `parsed`
  // is where they end. Yields the fault of the frame after them, if it has one.
  std::optional<Error> parse_frames(std::span<const std::uint8_t> in, std::vector<Received>& out,
                                    std::size_t& parsed);
  // Hands `got` to the streams under one lock; stops after a piece that fills a buffer and names
  // its stream in `blocked`. Yields the offset up to which the read was used.
  std::size_t deliver(std::vector<Received>& got, std::size_t parsed,
                      std::optional<std::uint32_t>& blocked);

  // These expect the lock held.
  // True when the frame writer waits for frames: it is to be woken once the lock is let go,
  // so that no thread wakes another while it holds the lock.
  [[nodiscard]] bool enqueue(Command command, std::uint32_t sid,
                             std::span<const std::uint8_t> data = {});
  void detach(StreamState& st);
  bool on_data(std::uint32_t sid, std::vector<std::uint8_t> data);
  void on_fin(std::uint32_t sid);
  bool backpressured(std::uint32_t sid) const;
  void tick();

  const boost::asio::any_io_executor executor_;
  // Where the session's tasks run: `executor_` itself when that is a worker's one thread.
  const boost::asio::any_io_executor session_executor_;
  const std::unique_ptr<Transport> transport_;
  const MuxConfig config_;
  const std::size_t max_frame_data_;      // what a frame's length field holds, at least 1
  boost::asio::steady_timer tick_timer_;  // session executor only
  Signal reader_wake_;
  Signal writer_wake_;

  mutable SessionLock mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::uint64_t next_id_ = 1;
  std::vector<std::uint8_t> queue_;  // whole frames, head and data, in sending order
  std::vector<std::shared_ptr<StreamState>> send_waiters_;
  std::size_t buffered_bytes_ = 0;
  bool reader_blocked_ = false;  // the frame reader waits for readers to make room
  bool writer_idle_ = false;     // the frame writer waits for frames
  std::chrono::steady_clock::time_point last_nop_;
  std::optional<std::chrono::steady_clock::time_point> write_started_;
  bool closing_ = false;
  bool closed_ = false;
  std::optional<Error> exit_error_;
};

class MuxStream;

// Aborts a session's worker from anywhere; does not keep the session alive.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::weak_ptr<MuxCore> core) : core_(std::move(core)) {}
  void abort() const;

 private:
  std::weak_ptr<MuxCore> core_;
};

// A client-side smux session. Its streams hold it; when the last holder lets go, the session
// writes what is queued and closes its transport.
class Mux : public std::enable_shared_from_this<Mux> {
 public:
  static std::shared_ptr<Mux> create(const boost::asio::any_io_executor& executor,
                                     std::unique_ptr<Transport> transport, MuxConfig config = {});
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Runs the session until its transport ends; `on_exit` gets success for a clean end (the
  // peer's end of data between frames, or a local close) and the error otherwise.
  void start(std::function<void(Result<void>)> on_exit);
  // Queues the stream-open frame; never waits for the peer. Stream ids are odd, from 1.
  Result<std::unique_ptr<MuxStream>> open_stream();
  std::size_t num_streams() const { return core_->num_streams(); }
  bool is_closed() const { return core_->is_closed(); }
  AbortHandle abort_handle() const { return AbortHandle(core_); }

 private:
  explicit Mux(std::shared_ptr<MuxCore> core) : core_(std::move(core)) {}
  std::shared_ptr<MuxCore> core_;
};

class MuxStream final : public ProxyStream {
 public:
  MuxStream(std::shared_ptr<Mux> mux, std::shared_ptr<MuxCore> core,
            std::shared_ptr<StreamState> state)
      : mux_(std::move(mux)), core_(std::move(core)), state_(std::move(state)) {}
  ~MuxStream() override;

  std::uint32_t id() const { return state_->id; }

  awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  // Frames leave in order through the session's writer; nothing is held back here.
  awaitable<Result<void>> flush() override;
  // Sends FIN; reading goes on until the peer's FIN.
  awaitable<Result<void>> shutdown() override;
  // A whole frame at a time each way: one read takes what a frame brought, and one write makes
  // one frame of the largest size.
  std::size_t relay_buffer_size() const override { return kRelayBufferSize; }
  static constexpr std::size_t kRelayBufferSize = 32 * 1024;

 private:
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<MuxCore> core_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace tarvonic::outbound::smux::mux
