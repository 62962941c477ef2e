/*
 * Runs real TLS handshakes over loopback to check what TlsConnector offers, negotiates, trusts and
 * refuses. handshake_once puts a client and a one-connection server on one io_context as
 * coroutines and returns an Outcome with the client's stream and what the server saw, most of it
 * recorded by the ClientHello callback. The tests of connect use a relay that keeps accepting,
 * plus ports that refuse or stay silent, to force the fallback to the other port. The remaining
 * tests cover certificate files, the system and built-in roots and the rules for DNS names; each
 * system-roots case runs in a child process.
 */
#include "outbound/tls/tls_connector.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "common/file.hpp"
#include "dialer_support.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "loader_support.hpp"

namespace tarvonic::outbound::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A self-signed certificate for the in-process server, with names in its SAN.
struct Identity {
  // The deleter is OpenSSL's own free function, given where the object is made. Copies of an
  // Identity share one key and one certificate.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::string cert_pem() const {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // `data` points into the BIO's own buffer, which goes when the BIO is freed, so the text is
    // copied into the returned string.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
  }
};

Identity make_identity(bool rsa, const std::string& san = "DNS:relay.test,IP:127.0.0.1") {
  Identity id;
  // The kind of key decides which TLS 1.2 suites the server can use with this certificate.
  id.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  id.cert.reset(X509_new(), X509_free);
  X509* x = id.cert.get();
  // X.509 versions are stored counting from zero, so 2 means v3, the version that allows
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets in seconds from now: the certificate is valid from an hour ago until an hour ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, id.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("relay.test"), -1, -1, 0);
  // The issuer is the subject itself and the certificate's own key signs it below, which makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The SAN holds the names that a client's check compares. CA:TRUE marks the certificate as an
  // authority, as the tests also put it into roots files.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above, so it comes last; a field changed after it would
  // make the certificate invalid.
  X509_sign(x, id.key.get(), EVP_sha256());
  return id;
}

// What the server saw of the ClientHello and what it negotiated.
struct ServerView {
  // This and the next two lists hold raw wire bytes, two per entry, in the client's order and
  // without the length in front.
  std::vector<std::uint8_t> ciphers;
  std::vector<std::uint8_t> groups;
  std::vector<std::uint8_t> sigalgs;
  // Unset means that the client sent no such extension at all, which a plain empty vector could
  // not tell apart from an empty list.
  std::optional<std::vector<std::uint8_t>> alpn;
  bool sct_requested = false;
  // Read from the server's session after a completed handshake, so it also stays unset when the
  // handshake fails.
  std::optional<std::string> sni;
  bool hello_seen = false;
  bool handshake_ok = false;
};

// Copies the body of a ClientHello extension without its first `skip` bytes. A groups body of 00
// 06 followed by three two-byte entries, with a skip of 2, gives the six entry bytes. An absent
// extension and a body shorter than `skip` both give an empty vector.
std::vector<std::uint8_t> ext_body(SSL* s, unsigned type, std::size_t skip) {
  const unsigned char* out = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(s, type, &out, &len) != 1 || len < skip) return {};
  return {out + skip, out + len};
}

// Only observes: it copies what it needs into the ServerView passed as `arg` and lets the
// handshake go on. The copies are needed because the pointers lead into the session's ClientHello,
// which is there only during this callback.
int on_client_hello(SSL* s, int*, void* arg) {
  auto* view = static_cast<ServerView*>(arg);
  view->hello_seen = true;
  const unsigned char* ciphers = nullptr;
  std::size_t n = SSL_client_hello_get0_ciphers(s, &ciphers);
  view->ciphers.assign(ciphers, ciphers + n);
  view->groups = ext_body(s, TLSEXT_TYPE_supported_groups, 2);
  view->sigalgs = ext_body(s, TLSEXT_TYPE_signature_algorithms, 2);
  const unsigned char* out = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &out,
                                &len) == 1) {
    // The first two bytes are the length of the whole protocol list; what is kept is each name
    // with its own length byte.
    view->alpn = std::vector<std::uint8_t>(out + 2, out + len);
  }
  view->sct_requested =
      SSL_client_hello_get0_ext(s, TLSEXT_TYPE_signed_certificate_timestamp, &out, &len) == 1;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The server's choice of protocol: h2 if the client offers it, otherwise none, and the handshake
// then continues without ALPN.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned inlen, void*) {
  // Static because the name handed back points into this array and OpenSSL reads it after the
  // callback has returned.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  // The return value has to be checked: without a common protocol the call still sets `selected`,
  // to a fallback that was not agreed on.
  if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

struct ServerSetup {
  // Both limits are inclusive, so equal values pin the server to one version.
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  bool rsa = false;
};

struct Outcome {
  // Declared first so that it outlives the client stream, which belongs to it.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  ServerView server;
  // Starts as an error, so a client coroutine that never finishes counts as a failed connection.
  Result<TlsStream> client = fail(ErrorKind::Other, "not run");
  // Either 0 or 1, since the server peeks at a single byte: 1 if the client sent anything, 0 if it
  // closed first.
  std::size_t server_bytes_before_close = 0;
};

// One connection from `connector` to an in-process TLS server on loopback.
using ClientSide = std::function<asio::awaitable<Result<TlsStream>>(tcp::socket)>;

Outcome handshake_once(const ClientSide& client_side, const ServerSetup& setup,
                       const Identity& identity) {
  Outcome outcome;
  // The context is on the heap, so returning the outcome moves only the pointer and the client
  // stream's reference to the context stays valid.
  asio::io_context& io = *outcome.io;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  SSL_CTX* sctx = server_ctx.native_handle();
  // Level 0 here and in the cipher list lets the server take part in TLS 1.1, which OpenSSL's
  // higher levels rule out. A refusal of that version then comes from the client.
  SSL_CTX_set_security_level(sctx, 0);
  SSL_CTX_set_min_proto_version(sctx, setup.min_version);
  SSL_CTX_set_max_proto_version(sctx, setup.max_version);
  SSL_CTX_set_cipher_list(sctx, "ALL:@SECLEVEL=0");
  SSL_CTX_use_certificate(sctx, identity.cert.get());
  SSL_CTX_use_PrivateKey(sctx, identity.key.get());
  SSL_CTX_set_client_hello_cb(sctx, on_client_hello, &outcome.server);
  SSL_CTX_set_alpn_select_cb(sctx, select_h2, nullptr);

  // Port 0 lets the system choose a free port, which the client reads back from the acceptor. The
  // acceptor listens from here on, so it does not matter which coroutine runs first.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The captures live in the lambda object, not in the coroutine's frame, so `server` and `client`
  // are named locals that last through the run below.
  auto server = [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Peek first: a client that refuses its server name must send nothing at all.
    char probe = 0;
    auto [pe, pn] = co_await sock.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek,
                                                asio::as_tuple(asio::use_awaitable));
    outcome.server_bytes_before_close = pe ? 0 : pn;
    if (pe) co_return;
    // The peek left its byte in the socket, so the TLS stream still receives the whole
    // ClientHello. The stream ends with this coroutine, so the tests examine the client's session
    // and exchange no data.
    asio::ssl::stream<tcp::socket> tls(std::move(sock), server_ctx);
    auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                             asio::as_tuple(asio::use_awaitable));
    outcome.server.handshake_ok = !hs;
    if (!hs) {
      const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      if (name) outcome.server.sni = name;
    }
  };
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket sock(io);
    auto [ec] =
        co_await sock.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      outcome.client = fail(Error::from_code(ec));
      co_return;
    }
    outcome.client = co_await client_side(std::move(sock));
  };
  asio::co_spawn(io, server(), asio::detached);
  asio::co_spawn(io, client(), asio::detached);
  // Returns as soon as both coroutines have finished; ten seconds is only the upper bound.
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

Outcome handshake_once(const TlsConnector& connector, const ServerSetup& setup,
                       const Identity& identity) {
  // The connector is only borrowed. The client runs inside this call, so a temporary passed as the
  // argument lasts long enough.
  return handshake_once(
      [&connector](tcp::socket sock) { return connector.handshake(std::move(sock)); }, setup,
      identity);
}

TlsConnector make_connector(TlsConfig config) {
  auto c = TlsConnector::create(std::move(config));
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

TlsConfig config(std::string name, bool skip, std::optional<std::vector<std::string>> alpn = {},
                 std::optional<std::string> cert_path = {}) {
  // The null is the remote address, which these tests do without because handshake is given a
  // socket that is already connected.
  return TlsConfig{std::move(name), std::move(alpn), std::move(cert_path), nullptr, skip};
}

std::string negotiated_group(SSL* ssl) {
  // Yields OpenSSL's short name, so P-256 would read prime256v1 rather than P-256.
  return OBJ_nid2sn(SSL_get_negotiated_group(ssl) & ~TLSEXT_nid_unknown);
}

TEST(TlsConnectorTest, Tls13NegotiationAndClientHello) {
  const Identity ec = make_identity(false);
  auto connector =
      make_connector(config("relay.test", true, std::vector<std::string>{"h2", "http/1.1"}));
  // The default setup accepts TLS 1.2 as well, so ending at 1.3 is the result of the negotiation.
  auto out = handshake_once(connector, {}, ec);
  ASSERT_TRUE(out.client) << out.client.error().chain_text();
  SSL* ssl = out.client->native_handle();
  EXPECT_STREQ(SSL_get_version(ssl), "TLSv1.3");
  EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(negotiated_group(ssl), "X25519");
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  // The protocol name is not terminated by a zero byte, so the string is built from its length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), proto_len), "h2");

  const auto& hello = out.server;
  EXPECT_EQ(hello.sni, "relay.test");
  // The nine suites in order; OpenSSL adds the renegotiation signalling value at the end.
  std::vector<std::uint8_t> suites = {0x13, 0x02, 0x13, 0x01, 0x13, 0x03, 0xc0, 0x2c, 0xc0,
                                      0x2b, 0xcc, 0xa9, 0xc0, 0x30, 0xc0, 0x2f, 0xcc, 0xa8};
  auto offered = hello.ciphers;
  // Nine suites take 18 bytes, so a list of 20 bytes ending in 00 ff is cut back to 18. Anywhere
  // else the extra value stays in and fails the comparison.
  if (offered.size() == suites.size() + 2 && offered[offered.size() - 2] == 0x00 &&
      offered.back() == 0xff) {
    offered.resize(suites.size());
  }
  EXPECT_EQ(offered, suites);
  EXPECT_EQ(hello.groups, (std::vector<std::uint8_t>{0x00, 0x1d, 0x00, 0x17, 0x00, 0x18}));
  EXPECT_EQ(hello.sigalgs,
            (std::vector<std::uint8_t>{0x05, 0x03, 0x04, 0x03, 0x08, 0x07, 0x08, 0x06, 0x08, 0x05,
                                       0x08, 0x04, 0x06, 0x01, 0x05, 0x01, 0x04, 0x01}));
  // Each name follows its length byte: 2 for h2, 8 for http/1.1.
  std::vector<std::uint8_t> alpn = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  EXPECT_EQ(hello.alpn, alpn);
  EXPECT_TRUE(hello.sct_requested);
}

TEST(TlsConnectorTest, NoAlpnExtensionWithoutProtocols) {
  const Identity ec = make_identity(false);
  // No list and an empty list must look the same to the server.
  for (auto alpn : {std::optional<std::vector<std::string>>{},
                    std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
    auto out = handshake_once(make_connector(config("relay.test", true, alpn)), {}, ec);
    ASSERT_TRUE(out.client) << out.client.error().chain_text();
    // Shows that the callback ran; otherwise an unset `alpn` would prove nothing.
    EXPECT_TRUE(out.server.hello_seen);
    EXPECT_FALSE(out.server.alpn);
  }
}

TEST(TlsConnectorTest, Tls12SuitesFollowTheCertificateKey) {
  struct Case {
    bool rsa;
    const char* suite;
  };
  for (const Case& c :
       {Case{false, "ECDHE-ECDSA-AES256-GCM-SHA384"}, Case{true, "ECDHE-RSA-AES256-GCM-SHA384"}}) {
    const Identity id = make_identity(c.rsa);
    // Pinned to TLS 1.2, where the suite names the kind of certificate key. A TLS 1.3 suite does
    // not, so it could not show this choice.
    ServerSetup setup{TLS1_2_VERSION, TLS1_2_VERSION, c.rsa};
    auto out = handshake_once(make_connector(config("relay.test", true)), setup, id);
    ASSERT_TRUE(out.client) << out.client.error().chain_text();
    SSL* ssl = out.client->native_handle();
    EXPECT_STREQ(SSL_get_version(ssl), "TLSv1.2");
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), c.suite);
    EXPECT_EQ(negotiated_group(ssl), "X25519");
  }
}

TEST(TlsConnectorTest, RefusesTls11) {
  const Identity id = make_identity(true);
  // The certificate check is skipped and the server would accept TLS 1.1, which leaves the version
  // as the reason to fail.
  auto out = handshake_once(make_connector(config("relay.test", true)),
                            {TLS1_1_VERSION, TLS1_1_VERSION, true}, id);
  EXPECT_FALSE(out.client);
  EXPECT_FALSE(out.server.handshake_ok);
}

TEST(TlsConnectorTest, CertificateChecks) {
  const Identity id = make_identity(false);
  testing::TempDir dir;
  // The certificate is its own issuer, so a roots file holding nothing else completes the chain.
  const std::string roots = testing::write_file(dir, "roots.pem", id.cert_pem());

  // Built-in roots: a self-signed server is refused unless the check is skipped.
  auto refused = handshake_once(make_connector(config("relay.test", false)), {}, id);
  ASSERT_FALSE(refused.client);
  EXPECT_NE(refused.client.error().chain_text().find("self-signed certificate"), std::string::npos)
      << refused.client.error().chain_text();
  EXPECT_TRUE(handshake_once(make_connector(config("relay.test", true)), {}, id).client);

  // Roots from a file: the chain passes and the name decides.
  struct Case {
    std::string name;
    bool ok;
  };
  // The SAN lists relay.test and 127.0.0.1. The other two names fail although the chain is
  // trusted.
  for (const Case& c : {Case{"relay.test", true}, Case{"other.test", false},
                        Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    auto out = handshake_once(make_connector(config(c.name, false, {}, roots)), {}, id);
    EXPECT_EQ(out.client.has_value(), c.ok)
        << c.name << ": " << (out.client ? "" : out.client.error().chain_text());
    // An address literal is checked as an address and never sent as SNI.
    if (c.name == "127.0.0.1") {
      EXPECT_FALSE(out.server.sni);
    }
  }
}

TEST(TlsConnectorTest, BadServerNameSendsNothing) {
  const Identity id = make_identity(false);
  for (std::string name : {"has space.test", "", "bad..name", "-lead.test"}) {
    auto out = handshake_once(make_connector(config(name, true)), {}, id);
    // The certificate check is off, so the refusal comes from the name itself.
    ASSERT_FALSE(out.client) << name;
    EXPECT_EQ(out.client.error().kind(), ErrorKind::InvalidInput) << name;
    // The client closes its socket unused, the server's peek ends in an error and the count stays
    // 0; a ClientHello would have made it 1.
    EXPECT_EQ(out.server_bytes_before_close, 0u) << name;
  }
}

TEST(TlsConnectorTest, CertificateFileErrors) {
  testing::TempDir dir;
  // The file is read when the connector is created, so a bad path shows up here and not at the
  // first handshake.
  auto missing =
      TlsConnector::create(config("relay.test", false, {}, (dir.path() / "none.pem").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  auto directory = TlsConnector::create(config("relay.test", false, {}, dir.path().string()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "Is a directory");

  const std::string broken = testing::write_file(
      dir, "broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // The PEM framing and the base64 are well formed, but the content is no certificate.
  EXPECT_FALSE(TlsConnector::create(config("relay.test", false, {}, broken)));
}

// Accepts and serves TLS handshakes on loopback until the io_context stops.
asio::awaitable<void> serve_forever(tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ctx);
    // The handler holds the shared pointer, so the stream lives until its handshake ends and is
    // then closed. The loop does not wait for it and can accept the next client meanwhile.
    tls->async_handshake(asio::ssl::stream_base::server, [tls](boost::system::error_code) {});
  }
}

// A relay on loopback that completes every handshake.
struct LoopbackRelay {
  explicit LoopbackRelay(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_use_certificate(ctx.native_handle(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx.native_handle(), id.key.get());
    // The coroutine keeps references to `acceptor` and `ctx`, so the relay must stay where it is
    // and outlive every run of the context. The certificate and key are set before it can accept
    // anyone.
    asio::co_spawn(io, serve_forever(acceptor, ctx), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  Identity id = make_identity(false);
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
};

TEST(TlsConnectorTest, ConnectDialsTheRelayAndFallsBackOnce) {
  asio::io_context io;
  LoopbackRelay relay(io);
  const auto lo = asio::ip::make_address("127.0.0.1");
  const std::uint16_t open_port = relay.port();
  tcp::socket holder(io);  // bound, never listening: connections to its port are refused
  holder.open(tcp::v4());
  // Kept bound for the whole test, so no other socket can take the port and start answering on it.
  holder.bind({lo, 0});
  const std::uint16_t closed_port = holder.local_endpoint().port();

  auto hosts = std::make_shared<testing::FakeHosts>();
  auto ctx = hosts->context();
  component::dialer::DialOptions dial;
  // The address is a loopback literal, so there is nothing to resolve and the connectors differ
  // only in their ports.
  auto via = [&](std::uint16_t port, std::optional<std::vector<std::uint16_t>> backups) {
    auto remote = std::make_shared<RemoteServerAddr>(Address(SocketAddr(lo, port)), backups);
    return make_connector(TlsConfig{"relay.test", std::nullopt, std::nullopt, remote, true});
  };

  auto direct = via(open_port, std::nullopt);
  auto ok = testing::run_on(io, direct.connect(ctx, dial));
  ASSERT_TRUE(ok) << ok.error().chain_text();
  EXPECT_EQ(ok->next_layer().remote_endpoint().port(), open_port);

  // Whichever port is drawn as the master, the refused one falls back to the other.
  auto with_backup = via(closed_port, std::vector<std::uint16_t>{open_port});
  // The master is drawn for each connect. With even odds, eight rounds miss the closed port as
  // master only once in 256 runs.
  for (int i = 0; i < 8; ++i) {
    auto r = testing::run_on(io, with_backup.connect(ctx, dial));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->next_layer().remote_endpoint().port(), open_port);
  }

  // With no second port to try, the refusal of the only one reaches the caller with its own kind.
  auto refused = testing::run_on(io, via(closed_port, std::nullopt).connect(ctx, dial));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused);

  // With fast open the dial returns before the TCP handshake; a refusal shows only when the
  // ClientHello leaves, before any byte of the relay, and it falls back all the same.
  component::dialer::DialOptions fast = dial;
  fast.fastopen = true;
  for (int i = 0; i < 8; ++i) {
    auto r = testing::run_on(io, with_backup.connect(ctx, fast));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->next_layer().remote_endpoint().port(), open_port);
  }
}

TEST(TlsConnectorTest, AMasterThatNeverAnswersFallsBackWithAndWithoutFastOpen) {
  asio::io_context io;
  LoopbackRelay relay(io);
  const auto lo = asio::ip::make_address("127.0.0.1");
  const std::uint16_t open_port = relay.port();

  // A listener that never accepts, its queue full: further SYNs go unanswered.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 0), 0);
  // The port was left at 0 for the bind, so the system chose one. getsockname writes it into `a`,
  // which the fillers then use as their target.
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t silent_port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that gets no answer would otherwise hold up the test.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the fillers time to take up the queue; a connect made too early could still find room in
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto hosts = std::make_shared<testing::FakeHosts>();
  auto ctx = hosts->context();
  // Whichever port is drawn as the master, a silent one gives way to the other.
  auto remote = std::make_shared<RemoteServerAddr>(Address(SocketAddr(lo, silent_port)),
                                                   std::vector<std::uint16_t>{open_port});
  auto connector =
      make_connector(TlsConfig{"relay.test", std::nullopt, std::nullopt, remote, true});
  for (bool fast_open : {false, true}) {
    component::dialer::DialOptions dial;
    // Bounds the wait for the silent port. Without fast open the dial itself runs into this limit.
    // With it the dial returns at once, so the wait that follows must be bounded too, or the
    // fallback would never start.
    dial.connect_timeout = std::chrono::milliseconds(400);
    dial.fastopen = fast_open;
    // With even odds, four rounds draw the silent port as master at least once in 15 of 16 runs.
    for (int i = 0; i < 4; ++i) {
      auto r = testing::run_on(io, connector.connect(ctx, dial));
      ASSERT_TRUE(r) << (fast_open ? "fast open: " : "") << r.error().chain_text();
      EXPECT_EQ(r->next_layer().remote_endpoint().port(), open_port);
    }
  }
  for (int f : fillers) ::close(f);
  ::close(silent);
}

// A handshake over a bare client configuration, checking the name as a TLS client would.
asio::awaitable<Result<TlsStream>> plain_handshake(TlsClientConfig config, tcp::socket sock) {
  TlsStream stream(std::move(sock), *config);
  SSL_set_tlsext_host_name(stream.native_handle(), "relay.test");
  // Sending the name and checking it are separate settings in OpenSSL: the line above only tells
  // the server, while this one makes verification compare the certificate with the name.
  SSL_set1_host(stream.native_handle(), "relay.test");
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  co_return std::move(stream);
}

// The system-roots configuration is built once per process, so each case runs in a child.
int system_roots_case(const Identity& id, const std::string& cert_file, bool expect_trusted,
                      const std::string& expect_warning) {
  ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
  // The variable is set before the first call for the configuration, which is built then and kept
  // for the rest of the process.
  auto capture = std::make_shared<testing::CaptureWriter>();
  // Each step that can fail has its own exit code, 10 to 15, so the parent's report shows how far
  // the child got.
  if (!tracing::install(tracing::Filter::of_level(tracing::Level::Warn), capture)) return 10;
  auto config = system_roots_client_config();
  if (!config) return 11;
  if (system_roots_client_config()->get() != config->get()) return 12;  // one per process
  auto out = handshake_once(
      [config](tcp::socket sock) { return plain_handshake(*config, std::move(sock)); }, {}, id);
  if (out.client.has_value() != expect_trusted) return 13;
  const std::vector<std::uint8_t> alpn = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // plain_handshake sets no protocols itself, so the ones that the server saw come from the shared
  // configuration.
  if (out.server.alpn != alpn) return 14;
  // Other warnings may be logged too, so one matching line is enough.
  bool warned = false;
  for (const auto& line : capture->lines())
    warned = warned || line.find(expect_warning) != std::string::npos;
  return warned ? 0 : 15;
}

TEST(TlsConnectorTest, SystemRootsConfiguration) {
  testing::TempDir dir;
  const Identity id = make_identity(false);
  // Trusted roots from SSL_CERT_FILE; a section that is no certificate is skipped with a warning.
  const std::string bundle = testing::write_file(
      dir, "bundle.pem",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + id.cert_pem());
  // The bad section comes first in the bundle, so a trusted handshake also shows that loading goes
  // on after it.
  auto trusted = testing::run_in_child(
      [&] { return system_roots_case(id, bundle, true, "failed to add cert, error: "); });
  EXPECT_EQ(trusted.exit_code, 0) << trusted.out << trusted.err;

  // PEM text that cannot be read fails the collection as a whole.
  const std::string garbled = testing::write_file(
      dir, "garbled.pem",
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + id.cert_pem());
  // A valid certificate follows the garbled section here as well, but the server must not be
  // trusted: nothing from this file is used.
  auto unreadable = testing::run_in_child([&] {
    return system_roots_case(
        id, garbled, false,
        "failed to load native certs, Could not load PEM file " + garbled + ": ");
  });
  EXPECT_EQ(unreadable.exit_code, 0) << unreadable.out << unreadable.err;

  // A missing file: the built-in roots take over, which do not trust the test server.
  const std::string missing = (dir.path() / "missing.pem").string();
  // Exit code 0 needs both the refused handshake and the warning, so a silent fallback would fail
  // the test.
  auto fallback = testing::run_in_child([&] {
    return system_roots_case(id, missing, false,
                             "failed to load native certs, No such file or directory");
  });
  EXPECT_EQ(fallback.exit_code, 0) << fallback.out << fallback.err;
}

TEST(TlsConnectorTest, BuiltInRootsAreTheEmbeddedBundle) {
  X509_STORE* store = builtin_root_store();
  ASSERT_NE(store, nullptr);
  // Equal counts show that no certificate of the embedded text was lost on its way into the store.
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))),
            builtin_roots_count());
  EXPECT_GT(builtin_roots_count(), 100u);
  // The PEM header line is 27 characters long.
  EXPECT_EQ(builtin_roots_pem().substr(0, 27), "-----BEGIN CERTIFICATE-----");
}

// The DER form of every certificate in PEM text.
std::set<std::string> certificates_of(std::string_view pem) {
  // Keyed by the DER bytes, so the same certificate compares equal whatever text surrounds it in
  // its file, and a repeated one counts once.
  std::set<std::string> out;
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  // A null result ends the loop both at the end of the text and at a section that cannot be read.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself and leaves it to the caller to free; a
    // negative length means failure.
    int len = i2d_X509(x, &der);
    if (len > 0) out.emplace(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
  }
  // Running out of input leaves an error in the thread's queue, where a later OpenSSL call could
  // take it for its own.
  ERR_clear_error();
  return out;
}

TEST(TlsConnectorTest, BuiltInRootsAreThePublicRootsNotTheMachinesBundle) {
  const std::filesystem::path public_dir = "/usr/share/ca-certificates/mozilla";
  // The comparison needs the system's own copy of the public roots, so the test is skipped on a
  // machine without that directory.
  if (!std::filesystem::is_directory(public_dir)) GTEST_SKIP() << "no " << public_dir;
  std::set<std::string> public_roots;
  for (const auto& entry : std::filesystem::directory_iterator(public_dir)) {
    if (entry.path().extension() != ".crt") continue;
    auto pem = common::read_file(entry.path().string());
    ASSERT_TRUE(pem) << entry.path();
    public_roots.merge(certificates_of(*pem));
  }
  const auto builtin = certificates_of(builtin_roots_pem());
  // The set drops repeats, so equal counts also mean that the embedded bundle holds no certificate
  // twice.
  EXPECT_EQ(builtin.size(), builtin_roots_count());
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary certificates; the two
  // counts are shown instead.
  EXPECT_TRUE(builtin == public_roots)
      << builtin.size() << " built in, " << public_roots.size() << " public";

  // CAs added on this machine (in its bundle, not among the public roots) are not trusted.
  auto bundle = common::read_file("/etc/ssl/certs/ca-certificates.crt");
  // The rest is an extra check for machines that have this bundle; without it the test ends on the
  // comparisons above.
  if (!bundle) return;
  std::size_t local = 0;
  for (const auto& cert : certificates_of(*bundle)) {
    if (public_roots.contains(cert)) continue;
    ++local;
    EXPECT_FALSE(builtin.contains(cert)) << "a locally added CA is among the built-in roots";
  }
  // A count of 0 tells the reader that the loop found no local CA to check on this machine.
  std::cout << local << " locally added CA(s) checked\n";
}

TEST(TlsConnectorTest, DnsNameRules) {
  // A single label, an inner hyphen, an underscore and one trailing dot are all accepted.
  for (std::string_view ok :
       {"relay.test", "a", "x-y.example.com", "under_score.test", "trailing.dot."}) {
    EXPECT_TRUE(is_dns_name(ok)) << ok;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of the last entry; as a plain C string it would end at the
  // zero byte and read as the valid name x.
  for (std::string_view bad : {""sv, "."sv, "a..b"sv, "-a.test"sv, "a-.test"sv, "sp ace"sv,
                               "1.2.3"sv, "a.123"sv, "x\0y"sv}) {
    EXPECT_FALSE(is_dns_name(bad)) << bad;
  }
  // A label may have up to 63 characters, so one more is refused even though the whole name is
  // short.
  EXPECT_TRUE(is_dns_name(std::string(63, 'a') + ".test"));
  EXPECT_FALSE(is_dns_name(std::string(64, 'a') + ".test"));
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  // The loop stops at 260 characters, and the cut to 254 leaves 25 full labels and abcd. Each
  // label is valid by itself, so only the total length can be the reason for the refusal.
  EXPECT_FALSE(is_dns_name(long_name.substr(0, 254)));
}

}  // namespace
}  // namespace tarvonic::outbound::tls
