/*
 * Builds OpenSSL client contexts and uses them to open TLS connections to a relay. A configuration
 * starts from a root store, filled from built-in PEM text, a given file or the system bundle, and
 * every route ends in `make_client_config`, which adds protocol limits, verification and ALPN.
 * `TlsConnector::create` keeps the resulting shared context; `connect` then selects addresses and
 * runs `attempt` on the master and, if the dial counts as failed, once on the backup. `attempt`
 * dials TCP and passes the socket to `handshake`, which sets the expected peer name before any TLS
 * traffic. With fast open, a first-byte deadline runs beside the handshake and decides whether the
 * backup is tried.
 */
#include "outbound/tls/tls_connector.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "common/file.hpp"
#include "component/dialer/tcp_dialer.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/net/tcp.hpp"

namespace tarvonic::outbound::tls {

using namespace boost::asio::experimental::awaitable_operators;

// The length travels with the text through `builtin_roots_pem`, so parsing doesn't depend on a
// terminating NUL.
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;
extern const std::size_t kBuiltinRootsCount;

namespace {

constexpr std::string_view kLog = "tarvonic::proxy::tls";
constexpr std::size_t kMaxDnsNameLen = 253;
constexpr std::size_t kMaxLabelLen = 63;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Reads the newest queued error, then empties the whole queue of this thread, so call it once per
// failure and before any other OpenSSL call. A second call would no longer find the reason.
std::string openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// `Fail` serves the built-in roots and a configured file, where one unusable certificate rejects
// the whole set. `Skip` serves the system bundle, where the remaining certificates are still
// wanted.
enum class BadCertificate { Fail, Skip };

// The Base64 body of the PEM section that `consumed` ends with, on one line: what a warning
// names a refused certificate by.
std::string pem_section_body(std::string_view consumed) {
  // The consumed text may start with comments or blank lines before the section, so the search
  // runs from the end. For "note", a BEGIN line, "MIIB", "AAA=" and an END line the result is
  // "MIIBAAA=".
  const auto begin = consumed.rfind("-----BEGIN");
  if (begin == std::string_view::npos) return {};
  auto body = consumed.substr(begin);
  const auto first_line_end = body.find('\n');
  if (first_line_end == std::string_view::npos) return {};
  body.remove_prefix(first_line_end + 1);
  body = body.substr(0, body.find("-----END"));
  std::string out;
  for (char c : body) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Every certificate section of the PEM text into `store`, in text order. PEM text that cannot be
// read always fails; a section that is no usable certificate fails or, with `Skip`, is passed
// over with a warning.
Result<void> add_pem_certificates(X509_STORE* store, std::string_view pem, BadCertificate bad) {
  // The memory BIO reads `pem` in place without copying it, so the text must stay alive and
  // unchanged until the function returns.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  if (!bio) return fail(ErrorKind::Other, openssl_error_text());
  ERR_clear_error();
  for (;;) {
    char* unread = nullptr;
    // Number of bytes still unread, taken before the parse so that the section consumed by this
    // pass can be cut out of `pem` afterwards.
    const long before = BIO_get_mem_data(bio.get(), &unread);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    std::optional<std::string> refused;
    if (cert == nullptr) {
      const unsigned long err = ERR_peek_last_error();
      // Running out of BEGIN lines is how the loop ends normally. Text with no section at all gets
      // here on the first pass and succeeds with nothing added.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further section
        return {};
      }
      // The PEM layer reports a section that decodes but is no certificate as an ASN.1 failure.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) != ERR_R_ASN1_LIB) {
        return fail(ErrorKind::InvalidData, "invalid PEM text: " + openssl_error_text());
      }
      refused = openssl_error_text();
    } else {
      // The store takes its own reference on success, so the reference held here is released in
      // both cases.
      if (X509_STORE_add_cert(store, cert) != 1) refused = openssl_error_text();
      X509_free(cert);
    }
    if (refused) {
      if (bad == BadCertificate::Fail) {
        return fail(ErrorKind::InvalidData, "invalid certificate: " + *refused);
      }
      const long after = BIO_get_mem_data(bio.get(), &unread);
      // Unread counts become positions in the text: with 3000 bytes in all, 1800 unread before and
      // 600 after, the section starts at 1200 and is 1200 bytes long.
      const auto offset = pem.size() - static_cast<std::size_t>(before);
      const auto section = pem.substr(offset, static_cast<std::size_t>(before - after));
      TV_WARN(kLog, "failed to add cert, error: {}, cert: {}", *refused, pem_section_body(section));
    }
  }
}

// ALPN as the wire list: each protocol preceded by its one-byte length.
Result<std::string> alpn_wire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    // One byte holds the length, so 255 is the largest that fits; an empty protocol name is
    // refused too. {"h2", "http/1.1"} becomes 12 bytes: 2, "h2", 8, "http/1.1".
    if (p.empty() || p.size() > 255) {
      return fail(ErrorKind::InvalidInput, fmt::format("invalid ALPN protocol {:?}", p));
    }
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// The accept-all check: the chain and the name are not examined.
int accept_any_certificate(X509_STORE_CTX*, void*) { return 1; }

}  // namespace

std::string_view builtin_roots_pem() { return {kBuiltinRootsPem, kBuiltinRootsPemSize}; }

std::size_t builtin_roots_count() { return kBuiltinRootsCount; }

X509_STORE* builtin_root_store() {
  // Parsed once and kept for the life of the process; every client configuration refers to it.
  static X509_STORE* const store = []() -> X509_STORE* {
    // Initialization of the local static runs once even with concurrent first callers. A failure
    // is kept as well: every later call then returns null without parsing again.
    StorePtr s(X509_STORE_new());
    if (!s || !add_pem_certificates(s.get(), builtin_roots_pem(), BadCertificate::Fail))
      return nullptr;
    return s.release();
  }();
  return store;
}

Result<X509_STORE*> load_root_store(const std::string& path) {
  auto pem = common::read_file(path);
  if (!pem) return fail(pem.error());
  StorePtr store(X509_STORE_new());
  if (!store) return fail(ErrorKind::Other, openssl_error_text());
  if (auto added = add_pem_certificates(store.get(), *pem, BadCertificate::Fail); !added) {
    return fail(added.error().context(fmt::format("invalid certificate file {}", path)));
  }
  // Ownership passes to the caller as a raw pointer, which has to be released with
  // `X509_STORE_free`; `create` puts it straight into a `StorePtr`.
  return store.release();
}

Result<TlsClientConfig> make_client_config(X509_STORE* roots, bool accept_all,
                                           const std::optional<std::vector<std::string>>& alpn) {
  TlsClientConfig config;
  try {
    // The context constructor reports failure by throwing; it is turned into a `Result` here like
    // the other errors.
    config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, e.what());
  }
  SSL_CTX* ctx = config->native_handle();
  const auto inconsistent = [] {
    ERR_clear_error();
    return fail(ErrorKind::Other, "inconsistent cipher-suite/versions selected");
  };
  // These calls expect NUL-terminated strings. `data()` of the views qualifies only because the
  // constants are whole string literals; a view cut from a longer text would not do.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites.data()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites.data()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups.data()) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, kSignatureSchemes.data()) != 1) {
    return inconsistent();
  }
  if (roots == nullptr) roots = builtin_root_store();
  if (roots == nullptr) return fail(ErrorKind::Other, "built-in root certificates unavailable");
  // The context takes its own reference to the store. The caller may therefore drop its `StorePtr`
  // after this function returns, and the built-in store can be shared by many contexts.
  SSL_CTX_set1_cert_store(ctx, roots);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The callback takes the place of OpenSSL's own chain verification, which is also where the peer
  // name set in `handshake` would be compared.
  if (accept_all) SSL_CTX_set_cert_verify_callback(ctx, accept_any_certificate, nullptr);
  // Ask the server for signed certificate timestamps without making them a condition.
  if (SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) != 1) ERR_clear_error();
  // An absent list and an empty one mean the same: no ALPN extension is offered.
  if (alpn && !alpn->empty()) {
    auto wire = alpn_wire(*alpn);
    if (!wire) return fail(wire.error());
    // Unlike most OpenSSL calls this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned>(wire->size())) != 0) {
      return fail(ErrorKind::Other, openssl_error_text());
    }
  }
  return config;
}

bool is_dns_name(std::string_view name) {
  // The length is checked before the trailing dot is removed, so that dot counts towards the 253
  // characters.
  if (name.empty() || name.size() > kMaxDnsNameLen) return false;
  // One final dot, as in "a.b.", is allowed. A lone "." becomes empty and is refused on the next
  // line, and "a.." still ends in an empty label.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  bool last_all_digits = false;
  std::size_t start = 0;
  // `<=` lets the loop see an empty label after a final dot: "a." left over from "a.." has size 2,
  // and the pass with `start` 2 refuses it. After a proper last label `start` is size + 1 and the
  // loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelLen) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // Reset for each label, so only the last one counts: "1.a" is accepted, "a.1" is not.
    last_all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !alpha && c != '-' && c != '_') return false;
      last_all_digits = last_all_digits && digit;
    }
    start = end + 1;
  }
  // A name whose last label is numeric would read as a malformed IPv4 address.
  return !last_all_digits;
}

namespace {

// The trusted roots of this system: the PEM file named by SSL_CERT_FILE, else OpenSSL's default
// bundle (the distribution's CA list). Any failure falls back to the built-in roots.
Result<TlsClientConfig> build_system_roots_config() {
  const char* named = std::getenv(X509_get_default_cert_file_env());
  const std::string path = named != nullptr ? named : X509_get_default_cert_file();
  StorePtr store(X509_STORE_new());
  Result<void> collected;
  if (!store) {
    collected = fail(ErrorKind::Other, openssl_error_text());
  } else if (auto pem = common::read_file(path); !pem) {
    collected = fail(pem.error());
  } else if (auto added = add_pem_certificates(store.get(), *pem, BadCertificate::Skip); !added) {
    collected = fail(ErrorKind::InvalidData,
                     fmt::format("Could not load PEM file {}: {}", path, added.error().text()));
  }
  if (!collected) {
    TV_WARN(kLog, "failed to load native certs, {}", collected.error().text());
    // Drops a store that may be partly filled. The null pointer then makes `make_client_config`
    // use the built-in roots instead.
    store.reset();
  }
  return make_client_config(store.get(), false, std::vector<std::string>{"h2", "http/1.1"});
}

}  // namespace

Result<TlsClientConfig> system_roots_client_config() {
  // The outcome of the first call is kept, failure included, so later changes to the environment
  // variable or the bundle have no effect. Copies of the result share one context.
  static const Result<TlsClientConfig> config = build_system_roots_config();
  return config;
}

Result<TlsConnector> TlsConnector::create(TlsConfig config) {
  // Stays null without a certificate file, which selects the built-in roots. With a file, its
  // certificates replace the built-in ones rather than add to them.
  StorePtr own_roots;
  if (config.cert_path) {
    auto store = load_root_store(*config.cert_path);
    if (!store) return fail(store.error());
    own_roots.reset(*store);
  }
  auto client = make_client_config(own_roots.get(), config.skip_cert_verify, config.alpn);
  if (!client) return fail(client.error());
  return TlsConnector(std::move(config.server_name), std::move(config.remote_addr),
                      std::move(*client));
}

awaitable<Result<TlsStream>> TlsConnector::connect(
    std::shared_ptr<const Context> context, const component::dialer::DialOptions& dial) const {
  auto pick = co_await remote_addr_->select(context);
  if (!pick) co_return fail(pick.error());
  bool dial_failed = false;
  auto first = co_await attempt(context, pick->master, dial, dial_failed);
  // A relay that answered but failed the handshake, for instance over its certificate, does not
  // lead to the backup. If the backup is tried, its result is returned and the master's error
  // appears only in the debug log.
  if (first || !pick->backup || !dial_failed) co_return first;
  TV_DEBUG(kLog, "couldn't connect server {} error: {}, retry backup server {}",
           to_string(pick->master), first.error().chain_text(), to_string(*pick->backup));
  co_return co_await attempt(context, *pick->backup, dial, dial_failed);
}

awaitable<Result<TlsStream>> TlsConnector::attempt(const std::shared_ptr<const Context>& context,
                                                   const SocketAddr& server,
                                                   const component::dialer::DialOptions& dial,
                                                   bool& dial_failed) const {
  using component::dialer::TcpDialer;
  dial_failed = false;
  auto tcp = co_await TcpDialer::connect(context, Address(server), dial);
  if (!tcp) {
    dial_failed = true;
    co_return fail(tcp.error());
  }
  if (!dial.fastopen) co_return co_await handshake(std::move(*tcp));
  // Lives in this coroutine's frame, so the pointer given to `handshake` stays valid while that
  // call is suspended.
  FastOpenOutcome outcome{net::connect_limit(dial.attempt_options())};
  auto stream = co_await handshake(std::move(*tcp), &outcome);
  // A handshake that fails after some relay bytes leaves `silent` false, and so does one refused
  // early over the server name; neither triggers the backup.
  dial_failed = !stream && outcome.silent;
  co_return stream;
}

awaitable<Result<TlsStream>> TlsConnector::handshake(boost::asio::ip::tcp::socket socket) const {
  co_return co_await handshake(std::move(socket), nullptr);
}

namespace {

// Ends when the relay has sent nothing within the limit; waits on otherwise, until cancelled.
awaitable<void> first_byte_deadline(SSL* ssl, std::chrono::nanoseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A cancelled wait means the handshake finished first. With no bytes read by the TLS layer,
  // returning here makes the deadline win and cancels the handshake.
  if (ec || BIO_number_read(SSL_get_rbio(ssl)) == 0) co_return;
  // Once the relay has answered, returning would cut off a handshake still in progress, so the
  // timer is moved out of reach and waits for cancellation.
  timer.expires_at(boost::asio::steady_timer::time_point::max());
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

awaitable<Result<TlsStream>> TlsConnector::handshake(boost::asio::ip::tcp::socket socket,
                                                     FastOpenOutcome* fast_open) const {
  boost::system::error_code ec;
  // Used only to tell an IP literal from a name; the parsed address is discarded.
  boost::asio::ip::make_address(server_name_, ec);
  const bool is_ip = !ec;
  if (!is_ip && !is_dns_name(server_name_)) {
    socket.close(ec);
    co_return fail(ErrorKind::InvalidInput, fmt::format("invalid server name {:?}", server_name_));
  }
  std::optional<TlsStream> stream;
  try {
    // The stream owns the socket from here on, so the early returns below close the connection by
    // destroying it.
    stream.emplace(std::move(socket), *client_config_);
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Other, fmt::format("tls session: {}", e.what()));
  }
  SSL* ssl = stream->native_handle();
  // An IP literal is only matched against the certificate, since SNI carries DNS names. A DNS name
  // is both sent as SNI and set as the name the certificate must match.
  const bool named =
      is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name_.c_str()) == 1
            : SSL_set_tlsext_host_name(ssl, server_name_.c_str()) == 1 &&
                  SSL_set1_host(ssl, server_name_.c_str()) == 1;
  if (!named) co_return fail(ErrorKind::Other, "tls session: " + openssl_error_text());
  boost::system::error_code hs;
  if (fast_open == nullptr) {
    std::tie(hs) = co_await stream->async_handshake(
        boost::asio::ssl::stream_base::client, boost::asio::as_tuple(boost::asio::use_awaitable));
  } else {
    // `as_tuple` delivers a handshake error as a value instead of an exception. The `||` below
    // waits for the first side to finish without throwing, so a failed handshake ends the race at
    // once rather than waiting for the deadline.
    auto shake = stream->async_handshake(boost::asio::ssl::stream_base::client,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    auto deadline = first_byte_deadline(ssl, fast_open->first_byte_limit);
    auto done = co_await (std::move(shake) || std::move(deadline));
    // Set before either outcome is examined, so it holds for a timeout and for a handshake that
    // failed by itself, such as a connection refused before any reply.
    fast_open->silent = BIO_number_read(SSL_get_rbio(ssl)) == 0;
    if (done.index() == 1) co_return fail(ErrorKind::TimedOut, "timed out");
    std::tie(hs) = std::get<0>(done);
  }
  if (hs) {
    // The verify result stays `X509_V_OK` when the failure had another cause, such as a dropped
    // connection; then the plain error is returned without the certificate text.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return fail(Error::from_code(hs).context(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify))));
    }
    co_return fail(Error::from_code(hs));
  }
  co_return std::move(*stream);
}

}  // namespace tarvonic::outbound::tls
