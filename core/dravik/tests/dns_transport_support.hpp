/*
 * Supplies both ends of a DNS conversation: builders make queries and replies, and peers decode
 * what arrives and send what a test's script returns. A script is handed over with `serve`, which
 * only starts a coroutine; nothing moves until `AsioTest::run` turns the shared io_context. The
 * peer coroutines share their sockets, scripts and counters with the peer object, so a coroutine
 * left waiting keeps them alive. Log capture is set up once per process, and LogMark narrows it to
 * the lines of one test.
 */
#pragma once

// Peers on loopback, messages, a test PKI and log capture for the DNS client, transport and
// resolver tests. Peers run as coroutines on the test's own io_context, next to the code under
// test, so each test is single-threaded and bounded by `AsioTest::run`.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "dravik/dns/message.hpp"
#include "dravik/dns/nameserver.hpp"

namespace tarvonic::dns::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// ---- messages -------------------------------------------------------------------------------

inline Name name_of(std::string_view text) { return Name::from_text(text).value(); }

// The id is fixed unless given, so two queries built alike are equal and can be compared whole
// with what comes back.
inline Message query_of(std::string_view name, RecordType type = RecordType::A,
                        std::uint16_t id = 0x1234) {
  Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.queries.push_back(Query{name_of(name), type, DnsClass::IN});
  return m;
}

// Starts from the query's header so that the id, opcode and recursion flag match, then sets what
// makes it a response. The question is echoed as well.
inline Message answer_to(const Message& query, std::vector<Record> answers,
                         ResponseCode rcode = ResponseCode::NoError) {
  Message m;
  m.header = query.header;
  m.header.response = true;
  m.header.recursion_available = true;
  m.header.rcode = rcode;
  m.queries = query.queries;
  m.answers = std::move(answers);
  return m;
}

inline Record a_record(std::string_view name, std::uint32_t ttl, std::string_view ip) {
  return Record::a(name_of(name), ttl, asio::ip::make_address_v4(ip));
}

inline Record aaaa_record(std::string_view name, std::uint32_t ttl, std::string_view ip) {
  return Record::aaaa(name_of(name), ttl, asio::ip::make_address_v6(ip));
}

// A gtest parameter name from a case's label.
inline std::string case_name(std::string_view label) {
  std::string name(label);
  for (char& ch : name) {
    // The cast matters because `isalnum` is undefined for negative values, which a plain char can
    // hold. "a-b" and "a b" both become "a_b", and gtest refuses duplicate parameter names, so
    // labels must differ in a letter or digit.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

inline Bytes wire_of(const Message& m) { return m.encode().value(); }

// Puts the two-byte big-endian length of DNS over TCP and TLS in front: a 300-byte message starts
// with 1, 44. The length wraps above 65535 bytes.
inline Bytes framed(const Bytes& wire) {
  Bytes out{static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size())};
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline NameServer server_at(NameServerProtocol protocol, const SocketAddr& addr,
                            std::optional<std::string> hostname = std::nullopt,
                            std::string path = {}) {
  return NameServer{protocol, addr, std::move(hostname), std::move(path)};
}

// ---- log capture ----------------------------------------------------------------------------

// Every event at every level, captured once per process.
inline tarvonic::testing::CaptureWriter& log_capture() {
  // A static initialiser runs once, however many tests ask. If it throws, the static stays unset
  // and the next call tries again. The shared pointer kept here holds the writer for the rest of
  // the process.
  static auto capture = [] {
    auto writer = std::make_shared<tarvonic::testing::CaptureWriter>();
    if (!tracing::install(tracing::Filter::of_level(tracing::Level::Trace), writer)) {
      throw std::runtime_error("log pipeline was installed elsewhere");
    }
    return writer;
  }();
  return *capture;
}

// The lines captured after its construction.
class LogMark {
 public:
  // Remembers how many lines exist now. The first mark also installs the capture, so make it
  // before the code whose lines are to be counted.
  LogMark() : start_(log_capture().lines().size()) {}

  // Counts lines and not occurrences: a line that holds the text twice adds one.
  std::size_t count(std::string_view text) const {
    auto lines = log_capture().lines();
    std::size_t n = 0;
    for (std::size_t i = start_; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool has(std::string_view text) const { return count(text) > 0; }

 private:
  std::size_t start_;
};

// ---- running ---------------------------------------------------------------------------------

class AsioTest : public ::testing::Test {
 protected:
  // Runs `op` and the peers until `op` is done; a test never waits longer than `bound`. A
  // connected `cancel` is the cancellation slot of `op`.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds bound = 30s,
        asio::cancellation_slot cancel = {}) {
    // An unconnected slot, the default, leaves the operation without outside cancellation. The
    // result, or an exception thrown in the coroutine, comes out of the future.
    auto future =
        asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(cancel, asio::use_future));
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (future.wait_for(0s) != std::future_status::ready) {
      // Checked between handlers, so it bounds an operation that waits but can't interrupt a
      // handler that blocks the thread.
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("operation under test did not finish in time");
      }
      // An io_context that runs out of work stops, and would then return at once from every later
      // run call until it is restarted. A second `run` in the same test depends on this too.
      if (io.stopped()) io.restart();
      // The short wait brings control back even when no handler is due, so the deadline is looked
      // at about every 50 ms.
      io.run_one_for(50ms);
    }
    return future.get();
  }

  // Lives in the base class, so it is built before the timers and sockets a derived fixture
  // declares and destroyed after them.
  asio::io_context io;
};

// ---- a test PKI made with the openssl program ------------------------------------------------

using tarvonic::testing::TempDir;

// Only paths: the files last as long as the directory they were made in, so keep that directory
// while the PKI is in use.
struct TestPki {
  std::filesystem::path ca;    // the CA certificate clients trust
  std::filesystem::path cert;  // server certificate for localhost, 127.0.0.1 and ::1
  std::filesystem::path key;
};

// A fresh CA and server certificate in `dir`; the error names the failing step.
inline Result<TestPki> make_test_pki(const std::filesystem::path& dir) {
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto ca_key = dir / "ca.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                        "basicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n";
  // The order matters: the last step signs the request of the second with the CA key and
  // certificate of the first.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       ca_key.string(),
       "-out",
       pki.ca.string(),
       "-days",
       "2",
       "-subj",
       "/CN=tarvonic test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", pki.key.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", pki.ca.string(), "-CAkey",
       ca_key.string(), "-CAcreateserial", "-out", pki.cert.string(), "-days", "2", "-extfile",
       ext.string()},
  };
  for (const auto& argv : steps) {
    auto r = common::run_process(argv, 30s);
    // The program couldn't be run to its end, which is kept apart from a run that ended with a
    // failing status and has output to show.
    if (!r) return fail(r.error());
    if (!r->success()) return fail(ErrorKind::Other, "openssl " + argv[1] + ": " + r->output);
  }
  return pki;
}

// ---- peers -----------------------------------------------------------------------------------

// A UDP name server on loopback that answers each query by a script: the datagrams it returns
// are sent back in order; none is silence.
class UdpPeer {
 public:
  using Script = std::function<std::vector<Bytes>(const Message& query)>;

  // `port` 0 takes a free one.
  explicit UdpPeer(asio::io_context& io, std::string_view ip = "127.0.0.1", std::uint16_t port = 0)
      : state_(std::make_shared<State>(io, ip, port)) {}

  SocketAddr addr() const {
    auto ep = state_->socket.local_endpoint();
    return SocketAddr(ep.address(), ep.port());
  }
  // Counts datagrams as they arrive, before decoding, so one that isn't a DNS message counts too.
  std::size_t received() const { return state_->received; }

  // Call it once per peer: a second call would replace the script and put a second loop on the
  // same socket. The loop gets its first turn when the io_context runs.
  void serve(Script script) {
    state_->script = std::move(script);
    asio::co_spawn(state_->socket.get_executor(), loop(state_), asio::detached);
  }

 private:
  // Shared by the peer and its loop, so destroying the peer doesn't pull the socket or the buffers
  // from under a pending receive.
  struct State {
    State(asio::io_context& io, std::string_view ip, std::uint16_t port)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), port)) {}
    asio::ip::udp::socket socket;
    Script script;
    std::size_t received = 0;
  };

  static asio::awaitable<void> loop(std::shared_ptr<State> state) {
    // Large enough for any UDP datagram, so no query is cut short. It lives in the coroutine's
    // frame and is reused for every receive.
    std::array<std::uint8_t, 65535> buf{};
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await state->socket.async_receive_from(asio::buffer(buf), from,
                                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++state->received;
      auto query = Message::decode(std::span<const std::uint8_t>(buf.data(), n));
      // What can't be decoded gets no answer, and the peer goes on to the next datagram.
      if (!query) continue;
      // The returned vector lives until the loop ends, across the suspensions inside it, so each
      // reply's bytes stay valid while they are sent.
      for (const Bytes& reply : state->script(*query)) {
        auto [sec, sent] = co_await state->socket.async_send_to(
            asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
        if (sec) co_return;
        (void)sent;
      }
    }
  }

  std::shared_ptr<State> state_;
};

// A UDP name server answering from a table of A and AAAA records; other names get NXDOMAIN.
// Counts the questions it was asked.
class ZonePeer {
 public:
  // The script captures `this`, so the object must stay where it is and outlive every run of the
  // io_context that may deliver a query.
  explicit ZonePeer(asio::io_context& io) : peer_(io) {
    peer_.serve([this](const Message& q) {
      ++asked_;
      std::vector<Record> answers;
      for (const auto& r : records_) {
        if (r.name.eq_ignore_case(q.queries.at(0).name) && r.type == q.queries.at(0).type) {
          answers.push_back(r);
        }
      }
      for (const auto& r : extra_) answers.push_back(r);
      bool known = false;
      // Looks at the name alone, while the answers above need the type as well. A name with just
      // an A record, asked for AAAA, therefore gets NoError with no records of its own instead of
      // NXDomain. The extra records don't make a name known.
      for (const auto& r : records_) known = known || r.name.eq_ignore_case(q.queries.at(0).name);
      return std::vector<Bytes>{
          wire_of(answer_to(q, answers, known ? ResponseCode::NoError : ResponseCode::NXDomain))};
    });
  }

  // The table is read afresh for each query, so records may be added after the peer has begun to
  // serve.
  void add(Record r) { records_.push_back(std::move(r)); }
  // Records added to every answer, whatever the question.
  void add_to_every_answer(Record r) { extra_.push_back(std::move(r)); }
  SocketAddr addr() const { return peer_.addr(); }
  std::size_t asked() const { return asked_; }

 private:
  UdpPeer peer_;
  std::vector<Record> records_;
  std::vector<Record> extra_;
  std::size_t asked_ = 0;
};

// A TCP peer, optionally behind TLS, that accepts connections, reads one request (a
// length-prefixed DNS message, or an HTTP head with its body) and plays back a script.
class StreamPeer {
 public:
  // Decides where the DNS message starts and how its length is found; it is independent of TLS.
  enum class Framing { Dns, Http };
  // One write to the client. Splitting a reply into pieces with pauses makes the client cope with
  // data that arrives in parts.
  struct Piece {
    Bytes bytes;
    std::chrono::milliseconds pause_before{0};
  };
  // The pieces to send for the decoded DNS query; the connection closes after the last one.
  using Script = std::function<std::vector<Piece>(const Message& query)>;

  StreamPeer(asio::io_context& io, Framing framing, const TestPki* tls = nullptr)
      : state_(std::make_shared<State>(io, framing)) {
    // The certificate and key are loaded here, so the files must exist already; the pointer isn't
    // kept after construction.
    if (tls != nullptr) {
      state_->tls.emplace(asio::ssl::context::tls_server);
      state_->tls->use_certificate_chain_file(tls->cert.string());
      state_->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
    }
  }

  SocketAddr addr() const { return state_->acceptor.local_endpoint(); }
  // Counted on accept, before the TLS handshake, so a client that rejects the certificate still
  // adds one.
  std::size_t connections() const { return state_->connections; }
  // The raw bytes of the last request read.
  const Bytes& last_request() const { return state_->last_request; }

  void serve(Script script) {
    state_->script = std::move(script);
    asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
  }

 private:
  // Each connection's coroutine holds this too, which keeps the TLS context and the script alive
  // for as long as a connection is served.
  struct State {
    State(asio::io_context& io, Framing f)
        : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          framing(f) {}
    asio::ip::tcp::acceptor acceptor;
    Framing framing;
    std::optional<asio::ssl::context> tls;
    Script script;
    std::size_t connections = 0;
    Bytes last_request;
  };

  // Gives each connection a coroutine of its own, so a paused reply on one doesn't hold up the
  // next accept. An accept error ends the loop and leaves open connections alone.
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] =
          co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++state->connections;
      if (state->tls) {
        auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket),
                                                                                 *state->tls);
        asio::co_spawn(state->acceptor.get_executor(), serve_tls(state, stream), asio::detached);
      } else {
        auto plain = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        asio::co_spawn(state->acceptor.get_executor(), serve_one(state, plain), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serve_tls(
      std::shared_ptr<State> state,
      std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream) {
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    // A failed handshake drops this connection only: the last owner of the stream goes away and
    // the socket closes.
    if (ec) co_return;
    co_await serve_one(state, stream);
  }

  // Reads until the request is complete; the DNS query inside it.
  template <class Stream>
  static asio::awaitable<std::optional<Message>> read_request(State& state, Stream& stream) {
    Bytes got;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      std::optional<std::size_t> body_at;
      std::size_t need = 0;
      if (state.framing == Framing::Dns && got.size() >= 2) {
        body_at = 2;
        // The prefix doesn't count itself. Bytes 0, 33 announce a 33-byte message, so 35 bytes are
        // needed in all. With fewer than two bytes the length isn't known yet and another read
        // follows.
        need = 2 + (static_cast<std::size_t>(got[0]) << 8 | got[1]);
      } else if (state.framing == Framing::Http) {
        // Made anew on every turn, because appending to `got` may move its bytes.
        std::string_view text(reinterpret_cast<const char*>(got.data()), got.size());
        if (auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
          body_at = end + 4;
          // Matched in exactly this spelling, 16 characters long, and `stoul` stops at the end of
          // the digits. A request without the header counts as having no body; the empty message
          // then fails to decode and the connection ends unanswered.
          auto cl = text.find("Content-Length: ");
          need = *body_at +
                 (cl == std::string_view::npos ? 0 : std::stoul(std::string(text.substr(cl + 16))));
        }
      }
      // A read may bring more than one request's bytes. All of them are kept for `last_request`,
      // but only the body up to `need` is decoded.
      if (body_at && got.size() >= need) {
        state.last_request = got;
        auto m =
            Message::decode(std::span<const std::uint8_t>(got.data() + *body_at, need - *body_at));
        if (!m) co_return std::nullopt;
        co_return *m;
      }
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // The end of the stream arrives here as an error too, so a client that leaves halfway
      // through its request yields no query.
      if (ec) co_return std::nullopt;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  // Serves one request and closes, so a client that wants a second answer must connect again.
  // Without a readable query the script isn't called, and the connection closes as the stream is
  // released.
  template <class Stream>
  static asio::awaitable<void> serve_one(std::shared_ptr<State> state,
                                         std::shared_ptr<Stream> stream) {
    auto query = co_await read_request(*state, *stream);
    if (!query) co_return;
    asio::steady_timer timer(stream->get_executor());
    // As with the UDP replies, the script's vector outlives the suspensions in the loop, so the
    // pieces stay valid while they are written.
    for (const Piece& piece : state->script(*query)) {
      if (piece.pause_before.count() > 0) {
        timer.expires_after(piece.pause_before);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(piece.bytes),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)n;
    }
    boost::system::error_code ignored;
    // Works on the TCP socket under any TLS layer, so a TLS client sees the connection end without
    // a closing TLS message. Errors are ignored because the client may have closed first.
    stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream->lowest_layer().close(ignored);
  }

  std::shared_ptr<State> state_;
};

// A TCP listener that accepts at the kernel level (its backlog) but never reads or writes.
class SilentTcpPeer {
 public:
  explicit SilentTcpPeer(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  SocketAddr addr() const { return acceptor_.local_endpoint(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// A bound UDP socket that never answers; counts nothing.
class SilentUdpPeer {
 public:
  explicit SilentUdpPeer(asio::io_context& io)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  SocketAddr addr() const {
    auto ep = socket_.local_endpoint();
    return SocketAddr(ep.address(), ep.port());
  }
  // Asks the kernel without reading anything. On Linux a UDP socket reports the size of the next
  // waiting datagram and not the sum of all, so use it to learn whether something arrived.
  std::size_t pending_bytes() {
    asio::socket_base::bytes_readable readable(true);
    socket_.io_control(readable);
    return readable.get();
  }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace tarvonic::dns::testing
