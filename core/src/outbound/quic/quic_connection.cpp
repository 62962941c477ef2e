/*
 * Runs a client QUIC connection with ngtcp2 and GnuTLS over a UDP endpoint and hands out its
 * bidirectional streams as byte streams. connect moves to the endpoint's strand, start sends the
 * first flight, and wait_ready returns once streams may be opened. Datagrams enter through
 * on_datagram; ngtcp2 then calls back into the static handlers, which update StreamState and wake
 * waiting coroutines. Written bytes stay in StreamState while flush packs them into packets, and
 * the timer calls flush again when ngtcp2 asks for it. The first error to reach close_with ends
 * the connection and its streams.
 */
#include "outbound/quic/quic_connection.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dravik-tracing/log.hpp"

namespace tarvonic::outbound::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "tarvonic::proxy::quic::connection";
// Room for one outgoing datagram; the transport never fills more than its payload limit.
constexpr std::size_t kPacketBuffer = 1500;
// Limits the chunks offered in one transport call. When more are waiting, unsent says so and flush
// holds the FIN back.
constexpr std::size_t kMaxVecs = 16;
// Upper bound on the packets of one flush, however large the send quantum is.
constexpr std::size_t kMaxBurst = 64;
// When this runs out, ngtcp2 reports a handshake timeout, which handle_error turns into the
// connection's closing error.
constexpr ngtcp2_duration kHandshakeTimeout = 10 * NGTCP2_SECONDS;
constexpr std::size_t kResetTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
// The largest QUIC variable-length integer: a connection window that never needs extending.
constexpr std::uint64_t kUnlimitedWindow = (std::uint64_t{1} << 62) - 1;

Error cancelled() { return Error(ErrorKind::Other, "quic operation cancelled"); }

// ngtcp2 counts durations in nanoseconds, and the parameter type converts coarser units on the way
// in: 333 ms becomes 333,000,000.
ngtcp2_duration to_duration(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

bool random_bytes(std::uint8_t* dest, std::size_t len) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) == 0;
}

// Builds text such as "application error 0x10c: bye". The reason carries a length and no
// terminating zero, so it is appended by length; an empty one leaves out the colon.
std::string close_reason(const ngtcp2_connection_close_error& ccerr) {
  std::string kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                         ? "application"
                         : "transport";
  std::string text = fmt::format("{} error {:#x}", kind, ccerr.error_code);
  if (ccerr.reason && ccerr.reasonlen > 0) {
    text += ": ";
    text.append(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  return text;
}

}  // namespace

// Wakes coroutines of the strand; each waiter has a timer of its own, so a waiter may also
// give up at a deadline.
class StrandEvent {
 public:
  // Suspends until `notify` or the deadline; false when the waiting operation was cancelled.
  asio::awaitable<bool> wait(steady_clock::time_point deadline = steady_clock::time_point::max()) {
    // The timer lives in this coroutine's frame and waiters_ holds a bare pointer to it, so the
    // pointer has to be erased after the wait, before the frame goes away.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters_.push_back(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(waiters_, &timer);
    // A notify and a cancelled operation both end the timer with the same error code, so the
    // coroutine's cancellation state is what tells them apart. A passed deadline also returns
    // true; callers check their condition and the clock again.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
  // Cancelling only schedules the waiters; none of them resumes inside this call. That keeps
  // waiters_ unchanged during the loop and lets transport callbacks notify without a coroutine
  // calling back into ngtcp2 halfway through.
  void notify() {
    for (auto* timer : waiters_) timer->cancel();
  }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// One bidirectional stream; touched on the strand only.
struct StreamState {
  std::int64_t id = -1;
  bool zero_rtt = false;  // opened before the handshake completed
  // Set by stream_release. Data that arrives later is dropped, and a stream refused in 0-RTT is
  // not opened again.
  bool released = false;  // its user has let it go
  // Once set, the ID is no longer valid for ngtcp2 calls, though received bytes can still be read.
  bool closed = false;    // the transport is done with it

  std::deque<std::vector<std::uint8_t>> recv;
  std::size_t recv_front = 0;  // bytes of recv.front() already read
  bool fin_received = false;
  // Reported by stream_read only after the queued bytes have been handed over.
  std::optional<Error> recv_error;
  StrandEvent readable;

  // Bytes from the first unacknowledged one on; the transport reads them in place until
  // they are acknowledged.
  std::deque<std::vector<std::uint8_t>> send;
  // While the stream is open, send_base <= acked <= sent <= send_end. send_base moves by whole
  // chunks, so it may lag behind acked.
  std::uint64_t send_base = 0;  // stream offset of send.front()[0]
  std::uint64_t acked = 0;      // acknowledged without a gap up to here
  std::uint64_t sent = 0;       // handed to the transport up to here
  std::uint64_t send_end = 0;   // written by the user up to here
  bool fin_wanted = false;
  bool fin_sent = false;
  // True while the ID stands in send_queue_, which keeps a stream from being queued twice.
  bool queued = false;
  bool blocked = false;  // by flow control, for the current flush only
  // Once set, wants_send turns false and the stream drops out of the send queue.
  std::optional<Error> send_error;

  // A FIN without data counts too, so shutting down a stream whose bytes have all been sent still
  // produces a frame.
  bool wants_send() const {
    return !send_error && !closed && (sent < send_end || (fin_wanted && !fin_sent));
  }

  // The unsent bytes as vectors; the flag tells whether they cover all of them.
  std::pair<std::size_t, bool> unsent(std::array<ngtcp2_vec, kMaxVecs>& vecs) const {
    std::size_t count = 0;
    std::uint64_t offset = send_base;
    for (const auto& chunk : send) {
      std::uint64_t end = offset + chunk.size();
      // Chunks that were sent but not acknowledged are passed over. With send_base 100, chunks of
      // 50 and 30 bytes and sent 120, the first chunk ends at 150 and gives its last 30 bytes
      // (skip 20); the second gives all 30.
      if (end > sent) {
        // An unsent chunk is left but there is no slot for it; false stops the caller from
        // attaching a FIN too early.
        if (count == vecs.size()) return {count, false};
        std::size_t skip = sent > offset ? static_cast<std::size_t>(sent - offset) : 0;
        vecs[count++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
      }
      offset = end;
    }
    return {count, true};
  }
};

namespace {

// A stream of a connection as the outbound's byte stream. Every call hops to the strand.
class QuicStream final : public ProxyStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  // The destructor may run on any thread, so the release is posted to the strand. The strand is
  // copied first because the capture moves conn_ away, and the captured pointer keeps the
  // connection alive until the release has run.
  ~QuicStream() override {
    Strand strand = conn_->endpoint()->strand();
    asio::post(strand, [conn = std::move(conn_), state = std::move(state_)] {
      conn->stream_release(state);
    });
  }

  // The buffer is used on the strand while the caller is suspended, so it has to stay valid until
  // the operation completes.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return co_await asio::co_spawn(conn_->endpoint()->strand(), conn_->stream_read(state_, buf),
                                      asio::use_awaitable);
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    co_return co_await asio::co_spawn(conn_->endpoint()->strand(), conn_->stream_write(state_, buf),
                                      asio::use_awaitable);
  }
  // Written bytes are with the transport already.
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> shutdown() override {
    co_await asio::co_spawn(conn_->endpoint()->strand(), conn_->stream_shutdown(state_),
                            asio::use_awaitable);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace

// The last reference may be dropped on any thread, but ngtcp2 state belongs to the strand, so
// closing and deleting are posted there. By then weak references have expired, so no callback can
// revive the connection.
void QuicConnection::Deleter::operator()(QuicConnection* conn) const {
  asio::post(strand, [owned = std::unique_ptr<QuicConnection>(conn)]() mutable {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    // Sends an application close with code 0 if the connection is still open; after an earlier
    // close this returns at once and only the deletion remains.
    owned->close_with(Error(ErrorKind::Other, "quic connection closed"), &ccerr);
    owned.reset();
  });
}

QuicConnection::QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, udp::endpoint remote,
                               std::string server_name, std::shared_ptr<QuicTlsContext> tls,
                               std::shared_ptr<const QuicTransportConfig> transport)
    : endpoint_(std::move(endpoint)),
      strand_(endpoint_->strand()),
      remote_(remote),
      local_(endpoint_->local_endpoint()),
      server_name_(std::move(server_name)),
      tls_(std::move(tls)),
      transport_(std::move(transport)),
      timer_(strand_),
      state_event_(std::make_unique<StrandEvent>()),
      send_space_event_(std::make_unique<StrandEvent>()) {}

// Either handle may be null when start failed early. The transport goes first, since it holds the
// TLS session as its native handle.
QuicConnection::~QuicConnection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

asio::awaitable<Result<QuicConnection::Connected>> QuicConnection::connect(
    std::shared_ptr<QuicEndpoint> endpoint, udp::endpoint remote, std::string server_name,
    std::shared_ptr<QuicTlsContext> tls, std::shared_ptr<const QuicTransportConfig> transport) {
  // Copied before the call below, whose arguments move endpoint away.
  Strand strand = endpoint->strand();
  co_return co_await asio::co_spawn(
      strand,
      connect_on_strand(std::move(endpoint), remote, std::move(server_name), std::move(tls),
                        std::move(transport)),
      asio::use_awaitable);
}

asio::awaitable<Result<QuicConnection::Connected>> QuicConnection::connect_on_strand(
    std::shared_ptr<QuicEndpoint> endpoint, udp::endpoint remote, std::string server_name,
    std::shared_ptr<QuicTlsContext> tls, std::shared_ptr<const QuicTransportConfig> transport) {
  // Cancellation is not to throw out of an await here; StrandEvent::wait reports it as false, and
  // it is returned as an ordinary error.
  co_await asio::this_coro::throw_if_cancelled(false);
  Strand strand = endpoint->strand();
  // The object has to be owned by a shared_ptr before start runs, because start hands out
  // weak_from_this.
  std::shared_ptr<QuicConnection> conn(
      new QuicConnection(std::move(endpoint), remote, std::move(server_name), std::move(tls),
                         std::move(transport)),
      Deleter{strand});
  if (auto started = conn->start(); !started) co_return fail(started.error());
  auto ready = co_await conn->wait_ready();
  co_return ready;
}

// Steady clock time in nanoseconds. arm_timer turns ngtcp2's expiry back into a time point of the
// same clock, so both sides must keep the same epoch and unit.
ngtcp2_tstamp QuicConnection::now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch())
          .count());
}

// The result points into local_ and remote_, so it may be used only while the connection exists
// and those members stay as they are.
ngtcp2_path QuicConnection::path() {
  ngtcp2_path p{};
  p.local.addr = local_.data();
  p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  p.remote.addr = remote_.data();
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  return p;
}

// Sets up in a fixed order: transport first, then the TLS session that refers to it, then the
// connection ID registration, and last the first flight. On failure the caller drops the
// connection, and the destructor frees whatever was created.
Result<void> QuicConnection::start() {
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = QuicEndpoint::kCidLen;
  scid.datalen = QuicEndpoint::kCidLen;
  if (!random_bytes(dcid.data, dcid.datalen) || !random_bytes(scid.data, scid.datalen)) {
    return fail(ErrorKind::Other, "quic: no random bytes for connection IDs");
  }

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = to_duration(transport_->initial_rtt);
  // Caps what flush may put into one datagram; the configured default of 1,232 fits within
  // kPacketBuffer.
  settings.max_tx_udp_payload_size = transport_->max_datagram_size;
  settings.handshake_timeout = kHandshakeTimeout;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = transport_->max_concurrent_bidi_streams;
  params.initial_max_streams_uni = transport_->max_concurrent_uni_streams;
  params.initial_max_stream_data_bidi_local = transport_->stream_receive_window;
  params.initial_max_stream_data_bidi_remote = transport_->stream_receive_window;
  params.initial_max_stream_data_uni = transport_->stream_receive_window;
  params.initial_max_data = transport_->receive_window;
  // Zero disables the idle timeout on our side; one the peer announces still applies.
  params.max_idle_timeout =
      transport_->max_idle_timeout ? to_duration(*transport_->max_idle_timeout) : 0;

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.acked_stream_data_offset = on_acked_stream_data;
  callbacks.stream_close = on_stream_close;
  callbacks.stream_reset = on_stream_reset;
  callbacks.extend_max_local_streams_bidi = on_extend_max_streams;
  callbacks.extend_max_stream_data = on_extend_max_stream_data;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_new_connection_id;
  callbacks.remove_connection_id = on_remove_connection_id;
  callbacks.recv_tx_key = on_tx_key;
  callbacks.early_data_rejected = on_early_data_rejected;

  ngtcp2_path p = path();
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return fail(ErrorKind::Other, fmt::format("quic connection: {}", ngtcp2_strerror(rv)));
  }
  // The crypto callbacks and the ticket hook find the connection through this reference, so it is
  // filled in before the session gets a pointer to it. It is a member because the session keeps
  // that pointer.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;

  std::optional<ResumptionState> resume;
  // Without early data no stored ticket is offered, and the connection then waits for a full
  // handshake.
  if (tls_->early_data()) resume = tls_->resumption();
  auto session = tls_->new_session(server_name_, resume);
  if (!session) return fail(session.error());
  session_ = *session;
  gnutls_session_set_ptr(session_, &conn_ref_);
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                     GNUTLS_HOOK_POST, on_session_ticket);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // Stream limits for 0-RTT come from the server's parameters of the earlier session, as the new
  // ones arrive only during the handshake. Without them no stream could be opened early.
  if (resume) ngtcp2_conn_set_early_remote_transport_params(conn_, &resume->remote_params);
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(transport_->keep_alive_interval));

  // The source ID is registered before the first packet goes out, and noted in cids_ so that
  // close_with can remove it again.
  cids_.push_back(scid);
  endpoint_->add_cid(scid, weak_from_this());
  // The first flight; the TLS client starts here and installs 0-RTT keys if the ticket allows.
  flush();
  // flush reports nothing itself; a failure in the first flight shows up as closed_.
  if (closed_) return fail(*closed_);
  return {};
}

// Returns at the first state in which streams may be opened: a finished handshake, or 0-RTT keys
// that were not refused. zero_rtt tells the caller that the handshake is still running and may yet
// fail.
asio::awaitable<Result<QuicConnection::Connected>> QuicConnection::wait_ready() {
  for (;;) {
    if (closed_) co_return fail(*closed_);
    if (handshake_completed_ || (early_key_ && !early_rejected_)) {
      Connected out;
      out.connection = shared_from_this();
      out.zero_rtt = !handshake_completed_;
      co_return out;
    }
    bool woken = co_await state_event_->wait();
    if (!woken) co_return fail(cancelled());
  }
}

asio::awaitable<Result<ProxyStreamPtr>> QuicConnection::open_stream(
    std::chrono::milliseconds credit_wait) {
  co_return co_await asio::co_spawn(strand_, open_stream_on_strand(credit_wait),
                                    asio::use_awaitable);
}

asio::awaitable<Result<ProxyStreamPtr>> QuicConnection::open_stream_on_strand(
    std::chrono::milliseconds credit_wait) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Keeps the connection alive across the suspensions below and is passed on to the new stream.
  auto self = shared_from_this();
  const auto deadline = steady_clock::now() + credit_wait;
  for (;;) {
    if (closed_) co_return fail(*closed_);
    // Before the handshake a stream needs the 0-RTT state; after a rejection, the handshake.
    if (handshake_completed_ || (early_key_ && !early_rejected_)) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto state = std::make_shared<StreamState>();
        state->id = id;
        state->zero_rtt = !handshake_completed_;
        // Registered before the stream is handed out, since the callbacks and queue look streams
        // up by ID in this map.
        streams_[id] = state;
        ProxyStreamPtr stream = std::make_unique<QuicStream>(self, std::move(state));
        co_return stream;
      }
      // Only a lack of stream credit is worth waiting for; any other result ends the attempt.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return fail(ErrorKind::Other, fmt::format("quic stream: {}", ngtcp2_strerror(rv)));
      }
    }
    // Checked after the attempt, so a wait of zero still tries once. Because a wake-up may come
    // for another reason, each round repeats all checks.
    if (steady_clock::now() >= deadline) {
      co_return fail(ErrorKind::Other, "quic stream: timed out waiting for stream credit");
    }
    bool woken = co_await state_event_->wait(deadline);
    if (!woken) co_return fail(cancelled());
  }
}

void QuicConnection::on_datagram(std::span<const std::uint8_t> data, const udp::endpoint& from) {
  if (closed_) return;
  ngtcp2_path p = path();
  // The path names the actual sender rather than remote_, so ngtcp2 sees when a packet came from
  // another address.
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(from.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data.data(), data.size(), now());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  after_read();
}

// Reopening happens here and not in a callback, because streams are opened only once
// ngtcp2_conn_read_pkt has returned and the handshake is done. The smoothed round trip is cut to
// whole milliseconds: 37.9 ms is stored as 37.
void QuicConnection::after_read() {
  if (early_rejected_ && handshake_completed_) reopen_rejected_streams();
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  rtt_ms_ = static_cast<std::int64_t>(stat.smoothed_rtt / NGTCP2_MILLISECONDS);
}

// Translates an ngtcp2 error into the text users see and decides whether the peer is told. A null
// close error means no close packet: the peer has closed already, or the connection timed out or
// was dropped.
void QuicConnection::handle_error(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error received;
      ngtcp2_conn_get_connection_close_error(conn_, &received);
      close_with(Error(ErrorKind::Other,
                       fmt::format("quic connection closed by peer: {}", close_reason(received))),
                 nullptr);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      close_with(Error(ErrorKind::Other, "quic connection idle timeout"), nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      close_with(Error(ErrorKind::Other, "quic handshake timed out"), nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      close_with(Error(ErrorKind::Other, "quic connection dropped"), nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::string text = "quic TLS handshake failed";
      // The most specific cause wins: a certificate failure, then the GnuTLS error, then the bare
      // alert number.
      if (std::string verify = verify_failure_text(session_); !verify.empty()) {
        text += ": certificate verify failed: " + verify;
      } else if (int tls_rv = ngtcp2_conn_get_tls_error(conn_); tls_rv != 0) {
        text += fmt::format(": {}", gnutls_strerror(tls_rv));
      } else if (std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
        text += fmt::format(": TLS alert {}", alert);
      }
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      close_with(Error(ErrorKind::Other, std::move(text)), &ccerr);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      close_with(Error(ErrorKind::Other, fmt::format("quic connection: {}", ngtcp2_strerror(rv))),
                 &ccerr);
  }
}

// Only the first call counts; its error is what later operations return. The close packet is
// written before the IDs and the timer are torn down, and waiters are woken last, when each of
// them will find its error set.
void QuicConnection::close_with(Error error, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) return;
  if (ccerr && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<std::uint8_t, kPacketBuffer> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), ccerr,
                                                now());
    // One try: a close that the socket will not take is as good as a lost one.
    if (n > 0) endpoint_->send({buf.data(), static_cast<std::size_t>(n)}, remote_, {});
  }
  TV_DEBUG(kLog, "[QUIC] connection to {} ended: {}", remote_.address().to_string(), error.text());
  closed_ = error;
  closed_flag_ = true;
  for (const auto& cid : cids_) endpoint_->remove_cid(cid);
  cids_.clear();
  timer_.cancel();
  pending_.clear();
  for (auto& [id, s] : streams_) {
    // A stream that already got its FIN still ends normally for the reader, so it receives no read
    // error.
    if (!s->fin_received && !s->recv_error) s->recv_error = error;
    if (!s->send_error) s->send_error = error;
    s->readable.notify();
  }
  for (auto& s : rejected_) {
    s->recv_error = error;
    s->send_error = error;
    s->readable.notify();
  }
  rejected_.clear();
  state_event_->notify();
  send_space_event_->notify();
}

// ngtcp2 already counts the packet as sent, so when the socket refuses it the bytes are kept in
// pending_ rather than dropped. on_writable goes through flush, which sends them before anything
// new.
bool QuicConnection::send_packet(std::span<const std::uint8_t> packet) {
  if (endpoint_->send(packet, remote_, weak_from_this())) return true;
  pending_.assign(packet.begin(), packet.end());
  return false;
}

void QuicConnection::on_writable() { flush(); }

// Picks the first queued stream that can send now and removes entries with nothing left to send or
// no stream behind them. Blocked streams keep their place, as they will have data to send once the
// peer grants more.
StreamState* QuicConnection::next_sender() {
  for (auto it = send_queue_.begin(); it != send_queue_.end();) {
    auto s = find_stream(*it);
    if (!s || !s->wants_send()) {
      if (s) s->queued = false;
      it = send_queue_.erase(it);
      continue;
    }
    if (!s->blocked) return s.get();
    ++it;
  }
  return nullptr;
}

// A stream that is not in streams_, such as one refused in 0-RTT, is left out;
// reopen_rejected_streams queues it under its new ID.
void QuicConnection::queue(StreamState& s) {
  if (s.queued || s.id < 0 || !streams_.contains(s.id)) return;
  s.queued = true;
  send_queue_.push_back(s.id);
}

void QuicConnection::flush() {
  if (closed_ || !conn_) return;
  if (!pending_.empty()) {
    // While an old packet is stuck no new one is written, which keeps the order and means pending_
    // holds at most one packet.
    if (!endpoint_->send(pending_, remote_, weak_from_this())) return;
    pending_.clear();
  }
  const ngtcp2_tstamp ts = now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::array<std::uint8_t, kPacketBuffer> buf;
  const std::size_t max_size =
      std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), buf.size());
  // A quantum of 12,320 bytes with packets of 1,232 allows 10 packets. A quantum smaller than one
  // packet divides to 0 and is raised to 1, so sending still advances.
  const std::size_t burst =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_size, 1, kMaxBurst);
  for (auto& [id, s] : streams_) s->blocked = false;

  std::size_t packets = 0;
  // Each round adds one stream's data to the packet under construction. With FLAG_MORE the packet
  // stays open for further streams; when no stream is left, the call with ID -1 completes it and
  // also carries pure control data such as acknowledgements.
  for (;;) {
    // Stream data waits for the handshake: nothing of it may travel as early data.
    StreamState* s = handshake_completed_ ? next_sender() : nullptr;
    std::array<ngtcp2_vec, kMaxVecs> vecs;
    std::size_t nvecs = 0;
    bool fin = false;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t id = -1;
    if (s) {
      bool all = false;
      std::tie(nvecs, all) = s->unsent(vecs);
      fin = s->fin_wanted && all;
      id = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    }
    // -1 means no stream data was accepted, while 0 is a real result: a FIN sent without data.
    ngtcp2_ssize taken = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), max_size, &taken, flags,
                                       id, nvecs ? vecs.data() : nullptr, nvecs, ts);
    // Counted before the result is examined, because bytes may have been taken even when the call
    // returns "write more".
    if (s && taken >= 0) {
      s->sent += static_cast<std::uint64_t>(taken);
      // ngtcp2 sends the FIN only along with the last byte, so a partial write leaves it for a
      // later round.
      if (fin && s->sent == s->send_end) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Makes next_sender pass this stream over; otherwise the loop would pick it again without
        // end. s is set here, since this result concerns a given stream.
        s->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The error takes the stream out of wants_send, so the next round drops it from the queue
        // and the loop can go on.
        if (!s->send_error)
          s->send_error = Error(ErrorKind::BrokenPipe, "quic stream stopped by peer");
        send_space_event_->notify();
        continue;
      }
      handle_error(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    // One packet per stream in turn, so no stream starves the others.
    if (s && s->wants_send() && !send_queue_.empty() && send_queue_.front() == s->id) {
      send_queue_.pop_front();
      send_queue_.push_back(s->id);
    }
    if (!send_packet({buf.data(), static_cast<std::size_t>(n)})) break;
    if (++packets >= burst) break;
  }
  // Tells ngtcp2 when this burst went out, so that pacing can set the time of the next one. It has
  // to come before arm_timer, which reads the resulting expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

// Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns. The
// handler holds a weak reference, so a waiting timer does not keep the connection alive.
void QuicConnection::arm_timer() {
  if (closed_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2 gives the largest value when it needs no timer.
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

// Lets ngtcp2 act on loss, keep-alive and timeout deadlines, then flushes whatever that made due
// and arms the timer anew.
void QuicConnection::on_timer() {
  if (closed_) return;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now()); rv != 0) {
    handle_error(rv);
    return;
  }
  flush();
}

std::shared_ptr<StreamState> QuicConnection::find_stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Repeated acknowledgements change nothing. With send_base 100, chunks of 50 and 30 bytes and
// acked 120, an acknowledgement up to 160 takes 40 from buffered_ and frees the first chunk; the
// second ends at 180 and stays whole, as ngtcp2 may still read from it.
void QuicConnection::settle_acked(StreamState& s, std::uint64_t acked_to) {
  if (acked_to <= s.acked) return;
  buffered_ -= std::min(buffered_, acked_to - s.acked);
  s.acked = acked_to;
  while (!s.send.empty() && s.send_base + s.send.front().size() <= s.acked) {
    s.send_base += s.send.front().size();
    s.send.pop_front();
  }
  send_space_event_->notify();
}

// Moves the streams of a refused 0-RTT attempt to new IDs. Their sent offset is still 0, because
// flush sends stream data only after the handshake, so all buffered bytes go out under the new ID.
// If no stream can be opened, its user gets the error on both directions.
void QuicConnection::reopen_rejected_streams() {
  early_rejected_ = false;
  auto rejected = std::move(rejected_);
  rejected_.clear();
  for (auto& s : rejected) {
    if (s->released) continue;
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
      Error error(ErrorKind::Other, fmt::format("quic stream lost with the refused 0-RTT state: {}",
                                                ngtcp2_strerror(rv)));
      s->recv_error = error;
      s->send_error = error;
      s->readable.notify();
      continue;
    }
    s->id = id;
    s->zero_rtt = false;
    s->queued = false;
    streams_[id] = s;
    if (s->wants_send()) queue(*s);
  }
  send_space_event_->notify();
}

asio::awaitable<Result<std::size_t>> QuicConnection::stream_read(std::shared_ptr<StreamState> s,
                                                                 std::span<std::uint8_t> buf) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (!s->recv.empty()) {
      std::size_t n = 0;
      // Fills the buffer across chunks. With 10 of 50 bytes already read, a next chunk of 30 and
      // room for 60, it takes 40 and then 20, and recv_front ends at 20.
      while (n < buf.size() && !s->recv.empty()) {
        auto& front = s->recv.front();
        std::size_t take = std::min(buf.size() - n, front.size() - s->recv_front);
        std::copy_n(front.data() + s->recv_front, take, buf.data() + n);
        n += take;
        s->recv_front += take;
        if (s->recv_front == front.size()) {
          s->recv.pop_front();
          s->recv_front = 0;
        }
      }
      // Hand the window back only as the user reads, so a slow reader slows the peer.
      if (!s->closed && !closed_ && streams_.contains(s->id)) {
        ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
        if (transport_->receive_window < kUnlimitedWindow) ngtcp2_conn_extend_max_offset(conn_, n);
        // Sends the window update now; without it a peer that has used up its window could wait on
        // us.
        flush();
      }
      co_return n;
    }
    // The order matters: queued bytes come first, then a regular end, then errors. Data that
    // arrived before a reset or close is therefore still delivered.
    if (s->fin_received) co_return std::size_t{0};
    if (s->recv_error) co_return fail(*s->recv_error);
    if (closed_) co_return fail(*closed_);
    bool woken = co_await s->readable.wait();
    if (!woken) co_return fail(cancelled());
  }
}

asio::awaitable<Result<std::size_t>> QuicConnection::stream_write(
    std::shared_ptr<StreamState> s, std::span<const std::uint8_t> buf) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  for (;;) {
    if (s->send_error) co_return fail(*s->send_error);
    if (closed_) co_return fail(*closed_);
    if (s->fin_wanted) co_return fail(ErrorKind::BrokenPipe, "quic stream: write after shutdown");
    if (buf.empty()) co_return std::size_t{0};
    const std::uint64_t window = transport_->send_window;
    // The limit covers the unacknowledged bytes of all streams together. With a window of
    // 10,000,000 and 9,999,000 buffered, a write of 4,096 bytes takes 1,000, and the caller offers
    // the rest again.
    if (buffered_ < window) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), window - buffered_));
      // Copied, since the transport reads the bytes until they are acknowledged, long after the
      // caller's buffer may be gone.
      s->send.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      s->send_end += n;
      buffered_ += n;
      queue(*s);
      flush();
      co_return n;
    }
    bool woken = co_await send_space_event_->wait();
    if (!woken) co_return fail(cancelled());
  }
}

// Further calls do nothing. The FIN follows the bytes already buffered, and stream_write refuses
// new ones from here on.
asio::awaitable<void> QuicConnection::stream_shutdown(std::shared_ptr<StreamState> s) {
  if (!s->fin_wanted) {
    s->fin_wanted = true;
    queue(*s);
    flush();
  }
  co_return;
}

void QuicConnection::stream_release(const std::shared_ptr<StreamState>& s) {
  s->released = true;
  // A closed stream or connection needs no farewell, and its ID must not be passed to ngtcp2 any
  // more.
  if (s->closed || closed_ || !streams_.contains(s->id)) return;
  // Like closing a socket: what was written still goes out, then the FIN; the peer is told
  // that nothing more will be read.
  if (!s->fin_wanted) {
    s->fin_wanted = true;
    queue(*s);
  }
  if (!s->fin_received && !s->recv_error) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
  s->recv.clear();
  flush();
}

// Callbacks. `user` is the connection; they all run inside a transport call on the strand.

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->handshake_completed_ = true;
  self->state_event_->notify();
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                        std::uint64_t, const std::uint8_t* data,
                                        std::size_t datalen, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  auto s = self->find_stream(id);
  if (!s || s->released) {
    // Nobody reads it: count it as read so it holds no window.
    ngtcp2_conn_extend_max_stream_offset(conn, id, datalen);
    if (self->transport_->receive_window < kUnlimitedWindow) {
      ngtcp2_conn_extend_max_offset(conn, datalen);
    }
    return 0;
  }
  // Copied because ngtcp2 lends the data only for the duration of the callback. An empty chunk is
  // not queued, as stream_read would return 0 for it, which means the end.
  if (datalen > 0) s->recv.emplace_back(data, data + datalen);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->readable.notify();
  return 0;
}

// Acknowledgements arrive in stream order, so offset plus length is the point up to which
// everything is acknowledged.
int QuicConnection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                         std::uint64_t datalen, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (auto s = self->find_stream(id)) self->settle_acked(*s, offset + datalen);
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t app_error, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  auto s = self->find_stream(id);
  if (!s) return 0;
  // From here on stream_read hands back no window for this ID. The shared pointer keeps the state
  // usable for its user after the map entry is gone.
  s->closed = true;
  if (!s->fin_received && !s->recv_error) {
    s->recv_error = Error(ErrorKind::ConnectionReset,
                          (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                              ? fmt::format("quic stream closed with error {:#x}", app_error)
                              : std::string("quic stream closed"));
  }
  // If all bytes and the FIN were handed over, the close is a normal end and the writer gets no
  // error.
  if (s->sent < s->send_end || (s->fin_wanted && !s->fin_sent)) {
    if (!s->send_error) s->send_error = Error(ErrorKind::BrokenPipe, "quic stream closed");
  }
  // The transport no longer reads the buffered bytes.
  self->buffered_ -= std::min(self->buffered_, s->send_end - s->acked);
  s->acked = s->send_end;
  s->send.clear();
  self->streams_.erase(id);
  s->readable.notify();
  self->send_space_event_->notify();
  return 0;
}

// A reset after the FIN is ignored, since the reader already has the complete stream.
int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                    std::uint64_t app_error, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (auto s = self->find_stream(id); s && !s->fin_received) {
    s->recv_error = Error(ErrorKind::ConnectionReset,
                          fmt::format("quic stream reset by peer with error {:#x}", app_error));
    s->readable.notify();
  }
  return 0;
}

// New stream credit: coroutines waiting in open_stream_on_strand try again.
int QuicConnection::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<QuicConnection*>(user)->state_event_->notify();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                              void* user, void*) {
  if (auto s = static_cast<QuicConnection*>(user)->find_stream(id)) s->blocked = false;
  return 0;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

int QuicConnection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t cidlen, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  // Returning a failure makes ngtcp2 give up the connection rather than announce an ID or reset
  // token that is not random.
  if (!random_bytes(cid->data, cidlen) || !random_bytes(token, kResetTokenLen)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  // cids_ mirrors what is registered with the endpoint, so that close_with can take all of it
  // back.
  self->cids_.push_back(*cid);
  self->endpoint_->add_cid(*cid, self->weak_from_this());
  return 0;
}

int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->endpoint_->remove_cid(*cid);
  std::erase_if(self->cids_, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

// The early key appears while start produces the first flight, so wait_ready finds the flag on its
// first check and no wake-up is needed.
int QuicConnection::on_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  if (level == NGTCP2_CRYPTO_LEVEL_EARLY) static_cast<QuicConnection*>(user)->early_key_ = true;
  return 0;
}

int QuicConnection::on_early_data_rejected(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  // Also called when no 0-RTT was tried; then there is nothing to undo.
  if (!self->early_key_) return 0;
  TV_DEBUG(kLog, "[QUIC] 0-RTT refused by {}; its streams open again after the handshake",
           self->remote_.address().to_string());
  // Blocks new streams until the handshake completes, and tells after_read that there are streams
  // to reopen.
  self->early_rejected_ = true;
  // The transport forgot the streams opened in 0-RTT; ours open again, under new IDs, once the
  // handshake completes. None of them has sent a byte yet.
  for (auto it = self->streams_.begin(); it != self->streams_.end();) {
    if (!it->second->zero_rtt) {
      ++it;
      continue;
    }
    it->second->queued = false;
    self->rejected_.push_back(it->second);
    it = self->streams_.erase(it);
  }
  // The old IDs may be given out again after the handshake, so they must not linger in the queue.
  std::erase_if(self->send_queue_,
                [self](std::int64_t id) { return !self->streams_.contains(id); });
  return 0;
}

// Stores each ticket together with the server's transport parameters, because start needs both for
// 0-RTT. Failing to get either only skips the ticket; the handshake goes on, as the hook returns
// 0.
int QuicConnection::on_session_ticket(gnutls_session_t session, unsigned, unsigned, unsigned,
                                      const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConnection*>(ref->user_data);
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(self->conn_);
  if (!params) return 0;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session, &data) < 0) return 0;
  ResumptionState state;
  state.session_data.assign(data.data, data.data + data.size);
  state.remote_params = *params;
  // GnuTLS allocated this buffer for the caller, so it is freed once its bytes are copied.
  gnutls_free(data.data);
  self->tls_->store_resumption(std::move(state));
  return 0;
}

}  // namespace tarvonic::outbound::quic
