/*
 * Sends requests through a proxy on loopback and checks that bodies framed by length, by chunks or
 * by the close arrive whole and with clear ends in both directions. A test writes through curl or
 * a blocking client socket, the proxy relays to a RecordingOrigin or to answer_long, and the
 * answer comes back the same way. Proxy and origins are coroutines on the fixture's runtime, while
 * the test thread blocks in client calls. An origin records a request before answering it, so a
 * test reads the answer first and only then looks at seen().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "inbound/http/server.hpp"
#include "proxy_server_test_support.hpp"

namespace tarvonic {
namespace {

using namespace testing;
using inbound::http::HttpProxyServer;
namespace bh = boost::beast::http;

// FNV-1a, enough to tell two bodies apart without keeping them.
struct Digest {
  std::uint64_t value = 1469598103934665603ull;
  std::uint64_t length = 0;
  // The value depends on the bytes and their order but not on how they are cut into calls, so the
  // origin may read other pieces than the sender wrote and still reach an equal digest.
  void add(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and would
      // flip the upper bits of the value too.
      value = (value ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
    length += n;
  }
  bool operator==(const Digest&) const = default;
};

// One request as an origin parsed it off the wire.
struct SeenRequest {
  std::string head;
  bool chunked = false;
  Digest body;
};

// What an origin does with its connection after an answer: keeps it, closes it without a word,
// or ends the answer's body by closing (no length given).
enum class AfterAnswer { kKeep, kCloseSilently, kEndByClose };

// An origin that parses every request on a connection, keeps a digest of each body and answers
// "got <length>"; what it reads as a second request on one connection shows up as one more.
class RecordingOrigin {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens once
  // constructed, so clients can connect before serve() first runs.
  explicit RecordingOrigin(asio::any_io_executor ex, AfterAnswer after = AfterAnswer::kKeep)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), after_(after) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  // Closing makes the pending accept finish with an error, which is how serve() leaves its loop.
  ~RecordingOrigin() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Gives a copy taken under the lock, since sessions append on the runtime while the test thread
  // reads.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket socket) {
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    // Lives as long as the connection, not one request: a read may take in bytes beyond the
    // current message, and the next parser has to find them here. Stray bytes after a body thus
    // turn up as another request.
    boost::beast::flat_buffer buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      bh::request_parser<bh::buffer_body> p;
      // Beast limits request bodies to 1 MiB by default, which would end the 64 MiB uploads with
      // an error.
      p.body_limit(boost::none);
      if (auto [ec, n] = co_await bh::async_read_header(socket, buffer, p, kAwait); ec) co_return;
      SeenRequest seen;
      seen.chunked = p.chunked();
      seen.head = std::string(p.get().method_string()) + " " + std::string(p.get().target());
      for (const auto& f : p.get()) {
        seen.head += "\r\n" + std::string(f.name_string()) + ": " + std::string(f.value());
      }
      // A request without a body is done once its header is parsed, so the loop is skipped and the
      // answer is "got 0".
      while (!p.is_done()) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        auto [ec, n] = co_await bh::async_read(socket, buffer, p, kAwait);
        // need_buffer only says that chunk is full while more of the body remains. Other errors
        // drop the request unrecorded.
        if (ec && ec != bh::error::need_buffer) co_return;
        // The parser lowers size to the space left over: with 65536 offered and 65533 left, 3
        // bytes were written.
        seen.body.add(chunk.data(), chunk.size() - p.get().body().size);
      }
      const std::string text = "got " + std::to_string(seen.body.length);
      {
        // Recorded before the answer goes out, so a client that has its answer finds the request
        // in seen(). The inner scope releases the lock before the coroutine suspends in the write.
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
      }
      // Without a length only the close marks the end of the answer, so this case depends on the
      // co_return after the write.
      const std::string length = after_ == AfterAnswer::kEndByClose
                                     ? ""
                                     : "Content-Length: " + std::to_string(text.size()) + "\r\n";
      const std::string reply = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + text;
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kAwait); ec) {
        co_return;
      }
      // Leaving the coroutine destroys the socket and so closes it. The answer carried no
      // "Connection: close", so the peer learns of it only from the connection itself.
      if (after_ != AfterAnswer::kKeep) co_return;
    }
  }

  tcp::acceptor acceptor_;
  AfterAnswer after_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// Peak resident memory of this process, in KiB.
std::uint64_t peak_rss_kib() {
  // VmHWM is a high-water mark, so a later reading still shows a peak whose memory has been freed.
  // The result is 0 if the line is not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The body that `answer_long` gives "GET /<n>": n bytes of a pattern.
std::string pattern_body(std::size_t n) {
  std::string body(n, '\0');
  // 7 and 26 share no factor, so the letters repeat only after 26 bytes and a shift by a few bytes
  // shows. For n = 5 the body is "ahovc".
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// Answers the "GET /<n>" of each of `count` connections with a body of n bytes by its length,
// then writes bytes past that length before it closes.
asio::awaitable<void> answer_long(tcp::acceptor& acceptor, std::size_t count) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  for (std::size_t i = 0; i < count; ++i) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    asio::streambuf buf;
    auto [rec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n", kAwait);
    // A failed read still uses up one of the `count` connections.
    if (rec) continue;
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    // The first slash has to begin the path, so this counts on a request line without scheme and
    // host: "GET /5 HTTP/1.1" leaves "5 HTTP/1.1", and stoull stops at the blank.
    const std::size_t size = std::stoull(head.substr(head.find('/') + 1));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                              "\r\n\r\n" + pattern_body(size) + "PAST THE LENGTH";
    // A write error is ignored, since the peer may close once it has the stated length. The socket
    // closes at the end of each turn.
    co_await asio::async_write(socket, asio::buffer(reply), kAwait);
  }
}

class HttpProxyBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    app::ServerAddr listen = SocketAddr(asio::ip::make_address("127.0.0.1"), port);
    inbound::http::HttpServerSettings settings;
    settings.header_timeout = std::chrono::milliseconds(500);
    asio::co_spawn(runtime.executor(),
                   HttpProxyServer::run(listen, settings, make_dispatcher(direct)), asio::detached);
    // The proxy starts on the runtime in its own time, so the port is awaited here. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(wait_listening(port));
  }
  // Runs before the members are destroyed, so the runtime is stopped while the origin its
  // coroutines use still exists. remove_all accepts a folder that was never created.
  void TearDown() override {
    runtime.stop();
    std::filesystem::remove_all(dir);
  }
  std::string origin_url() const { return "http://127.0.0.1:" + std::to_string(origin.port()); }
  // The exit status is dropped, so a failed run shows only as output that differs from the
  // expected text.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time",
                                  "60",   "-x",  "http://127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv).output;
  }

  // Declared before origin, whose acceptor and coroutines use its executor, and so destroyed after
  // it.
  TestRuntime runtime;
  std::shared_ptr<LoopbackDirect> direct = std::make_shared<LoopbackDirect>();
  RecordingOrigin origin{runtime.executor()};
  std::uint16_t port = 0;
  asio::io_context client_io;
  // The process id and the fixture's address keep the folders of parallel runs apart.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("http_proxy_body_" + std::to_string(::getpid()) + "_" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
};

TEST_F(HttpProxyBodyTest, LargeBodiesArriveWholeAndFramedOnce) {
  constexpr std::size_t kSize = 64u << 20;
  std::filesystem::create_directories(dir);
  const auto file = (dir / "body.bin").string();
  Digest sent;
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < kSize / block.size(); ++i) {
      // The block number enters the pattern, so a lost, repeated or swapped block changes the
      // digest.
      for (std::size_t j = 0; j < block.size(); ++j)
        block[j] = static_cast<char>((i * 31 + j) % 251);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      sent.add(block.data(), block.size());
    }
  }
  // Read after the file is written, and curl is a process of its own, so growth from here on comes
  // from the proxy and the origin.
  const auto before = peak_rss_kib();
  const std::string expect = "got " + std::to_string(kSize);
  EXPECT_EQ(curl({"--data-binary", "@" + file, origin_url() + "/by-length"}), expect);
  EXPECT_EQ(curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file,
                  origin_url() + "/by-chunks"}),
            expect);
  // Pieces pass through; the whole body is never held (the origin keeps only a digest). A
  // sanitizer's allocator holds freed memory back on purpose, so the bound says nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_rss_kib() - before, 32u * 1024u);
#else
  (void)before;
#endif
  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].chunked);
  EXPECT_NE(seen[0].head.find("Content-Length: " + std::to_string(kSize)), std::string::npos)
      << seen[0].head;
  EXPECT_TRUE(seen[1].chunked) << seen[1].head;
  EXPECT_EQ(seen[0].body, sent);
  EXPECT_EQ(seen[1].body, sent);
}

TEST_F(HttpProxyBodyTest, ResponsesByLengthPassWholeAndNoFurther) {
  tcp::acceptor long_origin(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Larger than any one read, of an odd length; then one that came whole with its head. The
  // client keeps its connection, so a byte too many would land in the next response.
  const std::vector<std::size_t> sizes = {(3u << 20) + 17, 5};
  // The count equals the number of requests, so the coroutine no longer needs long_origin, a local
  // it holds by reference, after the last accept.
  asio::co_spawn(runtime.executor(), answer_long(long_origin, sizes.size()), asio::detached);
  const std::string authority = "127.0.0.1:" + std::to_string(long_origin.local_endpoint().port());
  std::string requests;
  // Both requests go out in one write. Only the last asks for a close, which is what lets
  // read_to_end finish.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    requests += "GET http://" + authority + "/" + std::to_string(sizes[i]) +
                " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                (i + 1 == sizes.size() ? "Connection: close\r\n" : "") + "\r\n";
  }
  auto s = connect_blocking(client_io, port);
  asio::write(s, asio::buffer(requests));
  auto got = read_to_end(s);
  const std::string replies(got.begin(), got.end());
  std::size_t at = 0;
  // `at` steps over the 4 bytes of the blank line and then over the body. Had the 15 extra bytes
  // leaked after the first body, the next head would not begin with the status line.
  for (std::size_t size : sizes) {
    const auto head_end = replies.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos) << "no response for " << size;
    const std::string head = replies.substr(at, head_end - at);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head;
    at = head_end + 4;
    ASSERT_GE(replies.size() - at, size);
    // Compared as a bool so that a mismatch does not print megabytes.
    EXPECT_TRUE(replies.compare(at, size, pattern_body(size)) == 0) << "body of " << size;
    at += size;
  }
  EXPECT_EQ(replies.size(), at) << replies.substr(at, 64);
}

TEST_F(HttpProxyBodyTest, AChunkedBodyHoldingARequestStaysABody) {
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  char size[16];
  // Chunk sizes are hexadecimal: the 35 bytes of inner give "23", while the origin answers "got
  // 35".
  std::snprintf(size, sizeof size, "%zx", inner.size());
  const std::string request = "POST " + origin_url() +
                              "/front HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n" +
                              size + "\r\n" + inner + "\r\n0\r\n\r\n";
  auto s = connect_blocking(client_io, port);
  asio::write(s, asio::buffer(request));
  auto got = read_to_end(s);
  const std::string reply(got.begin(), got.end());
  EXPECT_TRUE(reply.ends_with("got " + std::to_string(inner.size()))) << reply;
  auto seen = origin.seen();
  // Inner text passed on outside the body's framing would be parsed by the origin as a second
  // request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_EQ(seen[0].head.find("smuggled"), std::string::npos);
}

TEST_F(HttpProxyBodyTest, ASilentBodyIsCutAtTheIdleLimit) {
  auto s = connect_blocking(client_io, port);
  // Promises 100 bytes, sends 10 and stays silent with the connection open, so the proxy has to
  // end the exchange.
  asio::write(s,
              asio::buffer("POST " + origin_url() +
                           "/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  // Closed by the proxy, not left open until this client's own time limit.
  EXPECT_TRUE(read_to_end(s).empty());
  std::uint8_t byte = 0;
  // recv gives 0 for an orderly close, but -1 for a timeout or a reset, which the empty read alone
  // does not tell apart.
  EXPECT_EQ(::recv(s.native_handle(), &byte, 1, 0), 0);
}

TEST_F(HttpProxyBodyTest, ExpectContinueIsAnsweredAndNotPassedOn) {
  auto s = connect_blocking(client_io, port);
  // Only the head goes out here; the five body bytes wait for the interim answer.
  asio::write(s, asio::buffer("POST " + origin_url() +
                              "/wait HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              "Content-Length: 5\r\nConnection: close\r\n\r\n"));
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read_until(s, buf, "\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  // Takes the whole buffer, not just the part up to the blank line, so any early bytes of the
  // final answer would fail the comparison.
  std::string interim(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("hello")));
  auto rest = read_to_end(s);
  const std::string reply(rest.begin(), rest.end());
  EXPECT_TRUE(reply.ends_with("got 5")) << reply;
  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.find("Expect"), std::string::npos) << seen[0].head;
}

TEST_F(HttpProxyBodyTest, KeptAliveRequestsWithBodiesFollowEachOther) {
  auto s = connect_blocking(client_io, port);
  const std::string one =
      "POST " + origin_url() + "/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  const std::string two = "POST " + origin_url() +
                          "/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n2\r\nde\r\n0\r\n\r\n";
  // Both requests share one write, so the first body has to end after exactly 3 bytes and the rest
  // has to be kept as the start of the second request.
  asio::write(s, asio::buffer(one + two));
  auto got = read_to_end(s);
  const std::string reply(got.begin(), got.end());
  EXPECT_NE(reply.find("got 3"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("got 2")) << reply;
  EXPECT_EQ(origin.seen().size(), 2u);
}

// Requests one at a time on one client connection, each answered before the next goes; the
// answers' bodies in order.
std::vector<std::string> one_by_one(tcp::socket& s, const std::vector<std::string>& requests) {
  std::vector<std::string> bodies;
  boost::beast::flat_buffer buffer;
  for (const auto& r : requests) {
    asio::write(s, asio::buffer(r));
    bh::response<bh::string_body> res;
    boost::system::error_code ec;
    bh::read(s, buffer, res, ec);
    // Stops at the first failure, so a result shorter than requests tells where the connection
    // broke.
    if (ec) break;
    bodies.push_back(res.body());
  }
  return bodies;
}

// The target is an absolute URI while Host says "x", so only the target names the real origin.
std::string get(const std::string& origin_url, const std::string& path, bool close = false) {
  return "GET " + origin_url + path + " HTTP/1.1\r\nHost: x\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST_F(HttpProxyBodyTest, RequestsOfOneClientToOneOriginShareAConnection) {
  RecordingOrigin other{runtime.executor()};
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other.port());
  auto s = connect_blocking(client_io, port);
  const std::string post =
      "POST " + origin_url() + "/p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  // Another origin in between takes the kept place; coming back opens a new connection.
  const auto bodies =
      one_by_one(s, {get(origin_url(), "/1"), get(origin_url(), "/2"), post,
                     get(origin_url(), "/3"), get(other_url, "/4"), get(origin_url(), "/5", true)});
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"got 0", "got 0", "got 3", "got 0", "got 0", "got 0"}));
  // /1, /2, /p and /3 share the first connection, /4 goes to the other origin and /5 needs a
  // second one, which makes 2 + 1 = 3 connects.
  EXPECT_EQ(origin.seen().size(), 5u);
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(other.connections(), 1);
  EXPECT_EQ(direct->connects.load(), 3);
}

TEST_F(HttpProxyBodyTest, AnOriginThatEndsItsConnectionGetsANewOneForTheNextRequest) {
  // The client keeps its own connection throughout (an answer ended by the close reaches it
  // chunked).
  for (const auto after : {AfterAnswer::kCloseSilently, AfterAnswer::kEndByClose}) {
    SCOPED_TRACE(after == AfterAnswer::kEndByClose ? "ends by close" : "closes silently");
    RecordingOrigin closing{runtime.executor(), after};
    const std::string url = "http://127.0.0.1:" + std::to_string(closing.port());
    auto s = connect_blocking(client_io, port);
    // Only /4 asks for a close, so the first three answers must leave the client's connection
    // usable whatever the origin does with its own.
    const auto bodies =
        one_by_one(s, {get(url, "/1"), get(url, "/2"), get(url, "/3"), get(url, "/4", true)});
    EXPECT_EQ(bodies, std::vector<std::string>(4, "got 0"));
    EXPECT_EQ(closing.connections(), 4);
  }
}

}  // namespace
}  // namespace tarvonic
