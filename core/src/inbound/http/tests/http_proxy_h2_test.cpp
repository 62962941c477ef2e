/*
 * Checks how the proxy carries plain requests for https URIs to a TLS origin, over HTTP/2 or
 * HTTP/1.1, and hands the answer back in the client's version. The fixture starts nghttpd from the
 * test process; with_proxy then forks a child that writes the certificate bundle, installs the log
 * capture and starts the proxy, in that order, before the test's lambda runs curl against it.
 * Failed expectations are gathered as strings, printed by the child and turned into its exit code,
 * which the parent asserts on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "inbound/http/h2_exchange.hpp"
#include "inbound/http/server.hpp"
#include "proxy_server_test_support.hpp"

namespace tarvonic {
namespace {

using namespace testing;
using inbound::http::HttpProxyServer;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) { return testing::read_file(path); }

// The temporary stream is closed at the end of the statement, so another process can read the data
// once this returns.
void spill(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// nghttpd on loopback with a certificate for "localhost" only, serving a folder over TLS with
// ALPN h2, echoing uploads back.
class H2Origin {
 public:
  explicit H2Origin(const fs::path& dir, std::vector<std::string> options = {})
      : docroot_(dir / "htdocs") {
    fs::create_directories(docroot_);
    key_ = (dir / "key.pem").string();
    cert_ = (dir / "cert.pem").string();
    // Self-signed, so the certificate file itself can serve as the trust root in with_proxy's
    // bundle.
    made_ = run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_,
                      "-out", cert_, "-days", "1", "-subj", "/CN=localhost", "-addext",
                      "subjectAltName=DNS:localhost"});
    // server_ stays null when openssl fails, so ready() is false and problem() holds the tool's
    // output.
    if (!made_.success()) return;
    port_ = free_port();
    std::vector<std::string> argv{"nghttpd",         "-a",           "127.0.0.1", "-d",
                                  docroot_.string(), "--echo-upload"};
    argv.insert(argv.end(), options.begin(), options.end());
    // nghttpd takes port, key and certificate by position, the key before the certificate, so
    // further options have to go in ahead of them.
    argv.insert(argv.end(), {std::to_string(port_), key_, cert_});
    server_ = std::make_unique<ChildProcess>(argv);
  }
  // Waiting for the port makes sense only once there is a started process, hence the order of the
  // checks.
  bool ready() const { return server_ && server_->started() && wait_listening(port_); }
  std::string problem() const { return made_.output; }
  const fs::path& docroot() const { return docroot_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  std::uint16_t port() const { return port_; }

 private:
  fs::path docroot_;
  std::string key_;
  std::string cert_;
  common::ProcessResult made_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// What one curl exchange through the proxy gave: its response head and the body file.
struct Fetched {
  common::ProcessResult run;
  std::string head;
  std::string body;
};

// The proxy runs in a forked child: the trust roots come from SSL_CERT_FILE, which the
// process-wide TLS configuration reads once.
class HttpProxyH2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails, so the suite still runs on a machine without these tools.
    if (!origin.ready()) GTEST_SKIP() << "nghttpd did not start: " << origin.problem();
  }

  // Runs `body` in a child with the proxy listening on `port` and every log line captured.
  template <class Body>
  ChildResult with_proxy(Body body, const std::string& also_trusted = {}) {
    // gtest failures noted in the child would not reach the parent, so problems travel as printed
    // text and an exit code: 0 for none, 1 for some. The changed environment stays in the child
    // too.
    return run_in_child(
        [&]() -> int {
          // A section that is no certificate ahead of the real one: skipped with a warning.
          const auto bundle = dir.path() / "bundle.pem";
          // Has to be in place before the proxy starts, because the roots are read once. A
          // self-signed origin other than the fixture's own needs its certificate passed in
          // also_trusted.
          spill(bundle, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                            slurp(origin.cert()) +
                            (also_trusted.empty() ? std::string() : slurp(also_trusted)));
          ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
          auto capture = std::make_shared<CaptureWriter>();
          // Codes 100 and 101 mark a failed setup, apart from the 1 for failed expectations.
          if (!tracing::install(tracing::Filter::of_level(tracing::Level::Trace), capture)) {
            return 100;
          }
          TestRuntime runtime;
          auto direct = std::make_shared<LoopbackDirect>();
          port = free_port();
          app::ServerAddr listen = SocketAddr(asio::ip::make_address("127.0.0.1"), port);
          asio::co_spawn(runtime.executor(),
                         HttpProxyServer::run(listen, {}, make_dispatcher(direct)), asio::detached);
          if (!wait_listening(port)) return 101;
          std::vector<std::string> problems;
          body(problems, *direct, *capture);
          runtime.stop();
          for (const auto& p : problems) std::printf("%s\n", p.c_str());
          if (!problems.empty()) {
            // The capture holds Trace output, so a failure prints only the lines that name
            // inbound::http.
            for (const auto& line : capture->lines()) {
              if (line.find("inbound::http") != std::string::npos) std::printf("%s", line.c_str());
            }
          }
          return problems.empty() ? 0 : 1;
        },
        std::chrono::seconds(90));
  }

  // curl sends the absolute https URI itself as the request target, so the proxy's plain
  // request road, not a CONNECT tunnel, carries it.
  Fetched fetch(const std::string& https_url, std::vector<std::string> extra = {},
                const std::string& tag = "out") {
    // The tag keeps the files of each fetch apart; with a repeated tag, an earlier answer could be
    // read again after a curl run that wrote nothing.
    const auto head = dir.path() / (tag + ".head");
    const auto body = dir.path() / (tag + ".body");
    std::vector<std::string> argv{
        "curl", "-sS",         "--max-time",       "30",     "-D", head.string(),
        "-o",   body.string(), "--request-target", https_url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // curl takes the proxy for an ordinary server and connects to it in the clear, so the TLS
    // handshake with the origin, and the certificate check, fall to the proxy.
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    Fetched f{run_tool(argv), {}, {}};
    f.head = slurp(head);
    f.body = slurp(body);
    return f;
  }

  // Declared before origin, which keeps its key, certificate and docroot under it, and so
  // destroyed after it.
  TempDir dir;
  H2Origin origin{dir.path()};
  // Set inside the child, where fetch() reads it; the parent's copy stays 0.
  std::uint16_t port = 0;
};

// Looks for the text within single lines, so a fragment spread over two log lines is not found.
bool logged(const CaptureWriter& capture, const std::string& text) {
  for (const auto& line : capture.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(HttpProxyH2Test, HttpsUpstreamOverHttp2AnsweredInTheClientsVersion) {
  spill(origin.docroot() / "hello.txt", "hello over h2\n");
  const std::string big = random_bytes(3 << 20, 7);
  spill(origin.docroot() / "big.bin", big);

  auto child = with_proxy([&](std::vector<std::string>& problems, LoopbackDirect&,
                              CaptureWriter& capture) {
    // Collects instead of stopping, so one run reports each expectation that failed.
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) problems.push_back(what);
    };
    auto hello = fetch(origin.url("localhost", "/hello.txt"), {"--http1.1"}, "hello");
    expect(hello.run.success(), "hello: curl failed: " + hello.run.output);
    expect(hello.head.starts_with("HTTP/1.1 200"), "hello: head " + hello.head);
    expect(hello.body == "hello over h2\n", "hello: body " + hello.body);
    // HTTP/2 names arrive in lower case; the HTTP/1 client gets them in title case.
    expect(hello.head.find("\r\nContent-Length: 14\r\n") != std::string::npos,
           "hello: no title-case length in " + hello.head);
    // The client sees HTTP/1.1 whatever happens upstream, so the log is what shows that the other
    // leg was HTTP/2.
    expect(logged(capture, "response version HTTP/2.0 => HTTP/1.1"),
           "no HTTP/2 upstream was logged");

    // 3 MiB through the stream windows, handed back as HTTP/1.0 without a "Connection".
    auto large = fetch(origin.url("localhost", "/big.bin"), {"--http1.0"}, "big");
    expect(large.run.success(), "big: curl failed: " + large.run.output);
    expect(large.head.starts_with("HTTP/1.0 200"), "big: head " + large.head);
    // Closing is the default in HTTP/1.0, so the answer has nothing to announce.
    expect(large.head.find("Connection") == std::string::npos, "big: head " + large.head);
    expect(large.body == big, "big: body differs, " + std::to_string(large.body.size()) + " bytes");

    // An upload larger than the first stream window goes up as DATA frames and comes back.
    const auto upload = dir.path() / "upload.bin";
    // These are 204800 bytes against HTTP/2's default window of 65535, so the upload finishes only
    // if sending resumes after window updates.
    const std::string sent = random_bytes(200 * 1024, 9);
    spill(upload, sent);
    auto echoed = fetch(origin.url("localhost", "/hello.txt"),
                        {"--http1.1", "--data-binary", "@" + upload.string()}, "echo");
    expect(echoed.run.success(), "echo: curl failed: " + echoed.run.output);
    // The file at this path holds only 14 bytes, so an equal body shows that the upload itself
    // went up and came back.
    expect(echoed.body == sent, "echo: body differs, " + std::to_string(echoed.body.size()));

    auto missing = fetch(origin.url("localhost", "/missing"), {"--http1.1"}, "missing");
    expect(missing.head.starts_with("HTTP/1.1 404"), "missing: head " + missing.head);

    // The fetches above succeeded, so the unreadable first section did not keep the real
    // certificate behind it from loading.
    expect(logged(capture, "failed to add cert, error: ") && logged(capture, ", cert: AAAA"),
           "the skipped bundle section was not named");
  });
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

TEST_F(HttpProxyH2Test, EveryRequestGetsItsOwnUpstreamAndBadCertificatesAre502) {
  spill(origin.docroot() / "a.txt", "first\n");
  auto child = with_proxy([&](std::vector<std::string>& problems, LoopbackDirect& direct,
                              CaptureWriter&) {
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) problems.push_back(what);
    };
    // curl keeps one client connection for both requests; each goes up on its own.
    const int before = direct.connects.load();
    const auto head = dir.path() / "two.head";
    // The request target applies to both URLs. With -D sending the heads to a file, curl's output
    // is just the two bodies.
    auto two = run_tool({"curl", "-sS", "--max-time", "30", "--http1.1", "-D", head.string(),
                         "--request-target", origin.url("localhost", "/a.txt"),
                         "http://127.0.0.1:" + std::to_string(port) + "/",
                         "http://127.0.0.1:" + std::to_string(port) + "/"});
    expect(two.success(), "two: curl failed: " + two.output);
    expect(two.output == "first\nfirst\n", "two: bodies " + two.output);
    // The origin is the same both times, yet an HTTPS upstream is not kept between requests: two
    // requests, two connects.
    expect(direct.connects.load() - before == 2,
           "two: upstream connections " + std::to_string(direct.connects.load() - before));

    // The certificate names "localhost" only: an address target fails its check.
    auto by_ip = fetch(origin.url("127.0.0.1", "/a.txt"), {"--http1.1"}, "ip");
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    expect(by_ip.head.starts_with("HTTP/1.1 502"), "ip: head " + by_ip.head);
    // Only the prefix with the target is pinned; the reason after it is left open.
    expect(by_ip.body.starts_with("relay failed to " + target + ": "), "ip: body " + by_ip.body);
  });
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

// Without "content-length" from upstream the proxy frames the body itself: chunked for
// HTTP/1.1 clients, ended by the close for HTTP/1.0 ones.
TEST_F(HttpProxyH2Test, BodiesWithoutLengthAreFramedForTheClient) {
  // A folder of its own, because a second H2Origin under dir would overwrite the key and
  // certificate of the fixture's origin.
  TempDir other;
  H2Origin bare(other.path(), {"--no-content-length"});
  ASSERT_TRUE(bare.ready()) << bare.problem();
  const std::string data = random_bytes(100 * 1024, 11);
  spill(bare.docroot() / "data.bin", data);
  auto child = with_proxy(
      [&](std::vector<std::string>& problems, LoopbackDirect&, CaptureWriter&) {
        auto expect = [&](bool ok, const std::string& what) {
          if (!ok) problems.push_back(what);
        };
        auto chunked = fetch(bare.url("localhost", "/data.bin"), {"--http1.1"}, "chunked");
        expect(chunked.head.find("Transfer-Encoding: chunked") != std::string::npos,
               "chunked: head " + chunked.head);
        expect(chunked.head.find("Connection") == std::string::npos,
               "chunked: head " + chunked.head);
        expect(chunked.body == data, "chunked: body differs");
        // The client asks to keep the connection, but with neither length nor chunks only the
        // close can end the body, so the wish cannot be granted.
        auto closed = fetch(bare.url("localhost", "/data.bin"),
                            {"--http1.0", "-H", "Connection: keep-alive"}, "closed");
        expect(closed.head.starts_with("HTTP/1.0 200"), "closed: head " + closed.head);
        expect(closed.head.find("Transfer-Encoding") == std::string::npos &&
                   closed.head.find("Connection") == std::string::npos,
               "closed: head " + closed.head);
        // Without a length, curl takes an early close for a normal end, so only comparing the data
        // reveals a short body.
        expect(closed.body == data, "closed: body differs");
      },
      bare.cert());
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

// A TLS origin that picks no application protocol gets the request over HTTP/1.1.
TEST_F(HttpProxyH2Test, HttpsUpstreamWithoutH2SpeaksHttp1) {
  const auto tls_port = free_port();
  // Reuses the fixture origin's certificate and key, so with_proxy's bundle already covers this
  // server. -www makes it answer with a status page that names the tool, which the body check
  // looks for.
  ChildProcess server({"openssl", "s_server", "-quiet", "-accept", std::to_string(tls_port),
                       "-cert", origin.cert(), "-key", origin.key(), "-www"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(wait_listening(tls_port));
  auto child =
      with_proxy([&](std::vector<std::string>& problems, LoopbackDirect&, CaptureWriter& capture) {
        auto page =
            fetch("https://localhost:" + std::to_string(tls_port) + "/", {"--http1.1"}, "s");
        if (!page.head.starts_with("HTTP/1.1 200")) problems.push_back("head " + page.head);
        if (page.body.find("s_server") == std::string::npos)
          problems.push_back("body " + page.body);
        if (logged(capture, "response version 20")) problems.push_back("went up as HTTP/2");
      });
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

// The first letter and each letter after a hyphen are raised and the others lowered. Doubled
// hyphens are kept, and an empty name stays empty.
TEST(HttpTitleCase, Names) {
  EXPECT_EQ(inbound::http::title_case("content-length"), "Content-Length");
  EXPECT_EQ(inbound::http::title_case("x-a--b"), "X-A--B");
  EXPECT_EQ(inbound::http::title_case("ETAG"), "Etag");
  EXPECT_EQ(inbound::http::title_case(""), "");
}

}  // namespace
}  // namespace tarvonic
