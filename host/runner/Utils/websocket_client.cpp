/*
 * Runs websocket client connections, plain or over TLS, on a shared I/O thread. The constructor
 * parses the URL and picks a session; later calls are posted to the I/O thread, so session state
 * needs no lock apart from the receiver and the queue, which the owner sets directly. After
 * connect, one coroutine resolves, connects, shakes hands and then reads until an error, while
 * outgoing messages wait in a queue that is written one item at a time. Events go to the callback
 * queue, and the first final event ends the session.
 */
#include "Utils/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Dispatch/main_queue.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <mutex>

#include "Utils/io_thread.hpp"

namespace zyvra {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Makes each co_await return its error code in a tuple instead of throwing, so failures travel as
// return values up to run.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Where the request goes, read from its URL.
struct Target {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string hostHeader;
  std::string path;  // path and query, "/" at least
};

std::optional<Target> parseTarget(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  Target target;
  const std::string scheme = parsed->scheme();
  if (scheme == "wss") {
    target.tls = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  target.host = parsed->host_type() == boost::urls::host_type::ipv6
                    ? std::string(parsed->host_address())
                    : std::string(parsed->host());
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
  target.hostHeader = parsed->encoded_host_and_port();
  target.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.path += "?" + std::string(parsed->encoded_query());
  return target;
}

bool isAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// The side of a connection that lives on the I/O thread. The owner's calls are posted there;
// events are posted from there to the callback queue.
class WebSocketClient::Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(WebSocketRequest request)
      : request_(std::move(request)), io_(utilitiesIoContext()), deadline_(io_) {}
  virtual ~Session() = default;

  void setReceiver(EventReceiver receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
  }
  void setQueue(std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
  }

  void connect() {
    asio::post(io_, [self = shared_from_this()] { self->start(); });
  }
  void disconnect(std::uint16_t code) {
    asio::post(io_, [self = shared_from_this(), code] { self->close(code); });
  }
  void abort(bool report) {
    asio::post(io_, [self = shared_from_this(), report] { self->stop(report); });
  }
  // Messages written before the connection is open wait in outgoing_, because pump does nothing
  // until then; run calls it once the connection is up. After the session has ended they are not
  // sent and their completions don't run.
  void write(bool ping, std::string payload, Completion completion) {
    asio::post(io_, [self = shared_from_this(), ping, payload = std::move(payload),
                     completion = std::move(completion)]() mutable {
      self->outgoing_.push_back(
          {ping ? Kind::ping : Kind::text, std::move(payload), 0, std::move(completion)});
      self->pump();
    });
  }

 protected:
  enum class Kind { text, ping, close };
  struct Outgoing {
    Kind kind;
    std::string payload;
    std::uint16_t code;
    Completion completion;
  };

  virtual void start() = 0;
  virtual void closeTransport() = 0;
  virtual void pump() = 0;

  // Non-final events are dropped once the connection has ended.
  void emit(WebSocketEvent event) {
    if (finished_) return;
    post(std::move(event));
  }
  // The first final event wins: an error, a close or a cancel.
  void finish(WebSocketEvent event) {
    if (finished_) return;
    // Set before the transport is closed: the close makes pending operations fail, and their
    // errors must find the session already finished.
    finished_ = true;
    post(std::move(event));
    deadline_.cancel();
    closeTransport();
  }
  // closeReason_ has to be filled in before this is called. When the deadline has closed the
  // socket, the operation fails with an abort error, which is reported as a time-out instead.
  void finishWith(const error_code& ec) {
    if (ec == websocket::error::closed) {
      finish(websocket_event::Disconnected{closeReason_.reason.c_str(), closeReason_.code});
    } else if (timedOut_) {
      finish(websocket_event::Error{std::error_code(error_code(beast::error::timeout))});
    } else {
      finish(websocket_event::Error{std::error_code(ec)});
    }
  }
  void completed(Completion completion) {
    if (!completion || finished_) return;
    auto queue = callbackQueue();
    queue->async(std::move(completion));
  }

  // Started once for the whole opening, not for each step. The weak pointer keeps the timer from
  // holding the session alive, and the open_ test covers an expiry that was already queued when
  // the timer was cancelled.
  void armDeadline() {
    deadline_.expires_after(request_.timeout);
    deadline_.async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->open_) return;
      self->timedOut_ = true;
      self->closeTransport();
    });
  }

  const WebSocketRequest request_;
  asio::io_context& io_;
  asio::steady_timer deadline_;
  // The front item stays here while it is written, since the write refers to its payload. A deque
  // keeps references to its elements valid when more are pushed at the back.
  std::deque<Outgoing> outgoing_;
  websocket::close_reason closeReason_;
  bool started_ = false;
  bool open_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool timedOut_ = false;

 private:
  // Before the connection is open there is no peer to say goodbye to, so disconnect(1000) while
  // resolving reports Disconnected with code 1000 at once. Later the close queues behind unsent
  // messages, which still go out first.
  void close(std::uint16_t code) {
    if (finished_) return;
    if (!open_) return finish(websocket_event::Disconnected{"", code});
    outgoing_.push_back({Kind::close, {}, code, nullptr});
    pump();
  }
  // Ends without a close frame. With report false, as from the client's destructor, no event is
  // posted.
  void stop(bool report) {
    if (finished_) return;
    if (report) return finish(websocket_event::Cancelled{});
    finished_ = true;
    deadline_.cancel();
    closeTransport();
  }
  std::shared_ptr<dispatch::Queue> callbackQueue() {
    std::lock_guard lock(mutex_);
    return queue_ ? queue_ : std::shared_ptr<dispatch::Queue>(dispatch::mainQueue());
  }
  // The receiver is copied under the lock and called without it, so it may set a new receiver
  // itself. Receiver and queue are chosen when the event is posted: a later change doesn't
  // redirect events already on their way.
  void post(WebSocketEvent event) {
    EventReceiver receiver;
    {
      std::lock_guard lock(mutex_);
      receiver = receiver_;
    }
    if (!receiver) return;
    callbackQueue()->async(
        [receiver = std::move(receiver), event = std::move(event)] { receiver(event); });
  }

  std::mutex mutex_;  // guards the two fields the owner sets
  EventReceiver receiver_;
  std::shared_ptr<dispatch::Queue> queue_;
};

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
class StreamSession final : public WebSocketClient::Session {
 public:
  StreamSession(WebSocketRequest request, Target target, std::shared_ptr<ssl::context> tls)
      : Session(std::move(request)),
        target_(std::move(target)),
        tls_(std::move(tls)),
        resolver_(io_),
        ws_(makeStream()) {}

 private:
  Stream makeStream() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return Stream(io_, *tls_);
    } else {
      return Stream(io_);
    }
  }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  // A second connect does nothing, and neither does one that follows a disconnect. The coroutine
  // gets its own shared_ptr, which keeps the session alive while it runs.
  void start() override {
    if (started_ || finished_) return;
    started_ = true;
    armDeadline();
    asio::co_spawn(io_, run(std::static_pointer_cast<StreamSession>(shared_from_this())),
                   asio::detached);
  }

  // Makes pending operations complete with an error, which lets the coroutine end. Errors are
  // ignored because the socket may not be open yet.
  void closeTransport() override {
    resolver_.cancel();
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  static asio::awaitable<void> run(std::shared_ptr<StreamSession> self) {
    if (auto ec = co_await self->open(); ec) co_return self->finishWith(ec);
    // The order matters: pump refuses to write until open_ is set, and posting Connected first
    // puts it ahead of any write completion on the queue.
    self->open_ = true;
    self->deadline_.cancel();
    self->emit(websocket_event::Connected{std::move(self->responseHeaders_)});
    self->pump();
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await self->ws_.async_read(buffer, kAwait);
      if (ec) {
        self->closeReason_ = self->ws_.reason();
        co_return self->finishWith(ec);
      }
      const auto data = static_cast<const char*>(buffer.data().data());
      if (self->ws_.got_text()) {
        self->emit(websocket_event::Text{std::string(data, size)});
      } else {
        self->emit(websocket_event::Binary{std::vector<std::uint8_t>(data, data + size)});
      }
      // The buffer is reused; without this the next message would be appended to the old bytes.
      buffer.consume(size);
    }
  }

  // Resolves, connects, shakes hands; the deadline closes the socket when it passes.
  asio::awaitable<error_code> open() {
    auto [resolveError, endpoints] =
        co_await resolver_.async_resolve(target_.host, target_.port, kAwait);
    // The session may have ended during the wait. connectTo opens a new socket, so going on would
    // connect a cancelled session after all.
    if (finished_) co_return asio::error::operation_aborted;
    if (resolveError) co_return resolveError;
    // Stands if the resolver returns no endpoints. Otherwise the addresses are tried in turn, and
    // the last error is returned if none connects.
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      ec = co_await connectTo(entry.endpoint());
      if (finished_) co_return asio::error::operation_aborted;
      if (!ec) break;
    }
    if (ec) co_return ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (auto tlsError = co_await shakeTls(); tlsError) co_return tlsError;
    }
    websocket::permessage_deflate deflate;
    deflate.client_enable = false;
    ws_.set_option(deflate);
    websocket::stream_base::timeout timeouts{};
    // Beast applies this limit to the closing handshake too. An idle connection is not ended, and
    // pings are sent only when the owner asks for them.
    timeouts.handshake_timeout = request_.timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    auto headers = request_.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // Beast calls this while a read is running. A bare this is enough because the stream is a
    // member of the session; close frames are left to the read's error.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
      if (kind == websocket::frame_type::ping) emit(websocket_event::Ping{std::move(bytes)});
      if (kind == websocket::frame_type::pong) emit(websocket_event::Pong{std::move(bytes)});
    });
    websocket::response_type response;
    auto [handshakeError] =
        co_await ws_.async_handshake(response, target_.hostHeader, target_.path, kAwait);
    if (handshakeError) co_return handshakeError;
    // Repeated fields are joined: two lines of the same name with values a and b become "a, b".
    for (const auto& field : response) {
      auto& value = responseHeaders_[std::string(field.name_string())];
      if (!value.empty()) value += ", ";
      value += std::string(field.value());
    }
    co_return error_code{};
  }

  asio::awaitable<error_code> connectTo(const tcp::endpoint& endpoint) {
    error_code ec;
    // Lets go of the socket of a failed earlier attempt, as assign refuses a socket that is still
    // open.
    socket().close(ec);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return error_code(errno, boost::system::system_category());
    socket().assign(endpoint.protocol(), fd, ec);
    // assign takes over the descriptor only on success, so after a failure it has to be closed
    // here.
    if (ec) {
      ::close(fd);
      co_return ec;
    }
    auto [connectError] = co_await socket().async_connect(endpoint, kAwait);
    co_return connectError;
  }

  asio::awaitable<error_code> shakeTls() {
    SSL* ssl = ws_.next_layer().native_handle();
    // The name goes out as SNI and is the name the certificate must carry; an address is
    // checked as an address and sent without SNI.
    if (isAddress(target_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      SSL_set1_host(ssl, target_.host.c_str());
    }
    auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kAwait);
    co_return ec;
  }

  // Safe to call at any time on the I/O thread: it starts the front item only if no other write is
  // running, as Beast allows one at a time. Each successful write calls it again for the next
  // item.
  void pump() override {
    if (!open_ || finished_ || writing_ || outgoing_.empty()) return;
    writing_ = true;
    auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
    auto done = [self](const error_code& ec, std::size_t = 0) {
      self->writing_ = false;
      Outgoing item = std::move(self->outgoing_.front());
      self->outgoing_.pop_front();
      // A failed write ends the connection through the pending read.
      if (ec) return;
      self->completed(std::move(item.completion));
      self->pump();
    };
    Outgoing& item = outgoing_.front();
    switch (item.kind) {
      case Kind::text:
        ws_.text(true);
        ws_.async_write(asio::buffer(item.payload), done);
        break;
      case Kind::ping:
        // A control frame carries at most 125 bytes.
        item.payload.resize(std::min<std::size_t>(item.payload.size(), 125));
        ws_.async_ping(websocket::ping_data(item.payload.c_str(), item.payload.size()),
                       [done](const error_code& ec) { done(ec); });
        break;
      case Kind::close:
        // The close handshake reads the peer's close frame itself: the pending read does not
        // complete, so the connection ends here.
        ws_.async_close(websocket::close_reason(item.code), [self](const error_code& ec) {
          self->writing_ = false;
          // Items queued after the close are dropped, and their completions don't run.
          self->outgoing_.clear();
          self->closeReason_ = self->ws_.reason();
          // A successful handshake gives no error, so closed is put in its place to make
          // finishWith report Disconnected with the peer's reason.
          self->finishWith(ec ? ec : error_code(websocket::error::closed));
        });
        break;
    }
  }

  const Target target_;
  const std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  tcp::resolver resolver_;
  Stream ws_;
  std::map<std::string, std::string> responseHeaders_;
};

// A session that reports why it could not be made, once connected.
class FailedSession final : public WebSocketClient::Session {
 public:
  // The error is held back until connect, when the owner has had the chance to set a receiver.
  FailedSession(WebSocketRequest request, std::error_code error)
      : Session(std::move(request)), error_(error) {}

 private:
  void start() override {
    if (started_) return;
    started_ = true;
    finish(websocket_event::Error{error_});
  }
  void closeTransport() override {}
  void pump() override {}
  std::error_code error_;
};

std::shared_ptr<WebSocketClient::Session> makeSession(WebSocketRequest request) {
  auto target = parseTarget(request.url);
  if (!target) {
    return std::make_shared<FailedSession>(std::move(request),
                                           std::make_error_code(std::errc::invalid_argument));
  }
  if (!target->tls) {
    return std::make_shared<StreamSession<PlainStream>>(std::move(request), std::move(*target),
                                                        nullptr);
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_verify_mode(ssl::verify_peer);
  error_code ec;
  tls->set_default_verify_paths(ec);
  // The given CA file adds to the system's default roots and doesn't replace them. An error in
  // either step ends in a FailedSession, so no connection is tried.
  if (!ec && request.caFile) tls->load_verify_file(request.caFile->string(), ec);
  if (ec) return std::make_shared<FailedSession>(std::move(request), std::error_code(ec));
  return std::make_shared<StreamSession<TlsStream>>(std::move(request), std::move(*target),
                                                    std::move(tls));
}

}  // namespace

WebSocketClient::WebSocketClient(WebSocketRequest request)
    : session_(makeSession(std::move(request))) {}

// Ends the session silently. The posted call owns the session, so the cleanup runs on the I/O
// thread after this object is gone; events already on the callback queue are still delivered.
WebSocketClient::~WebSocketClient() { session_->abort(false); }

void WebSocketClient::setEventReceiver(EventReceiver receiver) {
  session_->setReceiver(std::move(receiver));
}
void WebSocketClient::setCallbackQueue(std::shared_ptr<dispatch::Queue> queue) {
  session_->setQueue(std::move(queue));
}
void WebSocketClient::connect() { session_->connect(); }
void WebSocketClient::disconnect(std::uint16_t code) { session_->disconnect(code); }
void WebSocketClient::forceDisconnect() { session_->abort(true); }
void WebSocketClient::write(std::string text, Completion completion) {
  session_->write(false, std::move(text), std::move(completion));
}
void WebSocketClient::writePing(std::vector<std::uint8_t> data, Completion completion) {
  session_->write(true, std::string(data.begin(), data.end()), std::move(completion));
}

}  // namespace zyvra
