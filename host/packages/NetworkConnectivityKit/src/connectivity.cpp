/*
 * Fetches the probe URLs of a check side by side in one curl multi loop and reports whether one of
 * them was judged a success. checkConnectivity() copies the methods and queues runProbes() on a
 * pool thread, which turns each usable URL into a Probe with its own easy handle. Curl's callbacks
 * fill the Probe, and judge() passes the finished answer to the method's succeeds(). The State is
 * shared between that task and the caller's handle, so cancel() can set a flag and wake the loop
 * from another thread. The completion runs after the loop has released its handles.
 */
#include "NetworkConnectivityKit/connectivity.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <Dispatch/global_queue.hpp>
#include <atomic>
#include <mutex>

namespace zyvra::network_connectivity_kit {

namespace {

using Kind = ConnectivityMethod::Kind;

constexpr long kProbeLimitMs = 3000;
constexpr long kMaxRedirects = 16;
// Room for a custom check's body; a larger answer fails its probe.
constexpr std::size_t kBodyCap = 4 << 20;
// How often the loop looks at a cancel that found no transfer to wake.
constexpr int kPollMs = 200;

struct BuiltIn {
  Kind kind;
  std::string_view url;
  long status;
};

constexpr BuiltIn kBuiltIns[] = {
    {Kind::appleCaptive, "http://captive.apple.com/hotspot-detect.html", 200},
    {Kind::appleLibrary, "http://www.apple.com/library/test/success.html", 200},
    {Kind::googleGstatic, "http://connectivitycheck.gstatic.com/generate_204", 204},
    {Kind::cloudflare, "http://cp.cloudflare.com/generate_204", 204},
    {Kind::vivoWifi, "http://wifi.vivo.com.cn/generate_204", 204},
    {Kind::miuiConnect, "http://connect.rom.miui.com/generate_204", 204},
};

// A kind without a row gets the first row's URL and status, so a new built-in kind needs its own
// row. `custom` has none and doesn't come here.
const BuiltIn& builtIn(Kind kind) {
  for (const auto& entry : kBuiltIns) {
    if (entry.kind == kind) return entry;
  }
  return kBuiltIns[0];
}

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An absolute http or https URL with a host; anything else is sent nowhere.
bool isProbeURL(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  ok = ok && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
       (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  return ok;
}

// Curl holds the address of a Probe for its callbacks, so a Probe must not move while its easy
// handle lives. runProbes() therefore sizes its vector once and doesn't grow it.
struct Probe {
  const ConnectivityMethod* method = nullptr;
  CURL* easy = nullptr;
  HTTPURLResponse response;
  std::vector<std::uint8_t> body;
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  std::size_t bytes = size * count;
  if (!probe->method->needsBody()) return bytes;
  // Returning less than was offered makes curl fail the transfer. With 4,194,000 bytes held, 1,000
  // more would pass the cap of 4,194,304, so the probe counts as false.
  if (probe->body.size() + bytes > kBodyCap) return 0;
  probe->body.insert(probe->body.end(), data, data + bytes);
  return bytes;
}

// The headers of the last answer: a redirect's are dropped when the next status line comes.
std::size_t keepHeader(char* data, std::size_t size, std::size_t count, void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    probe->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    probe->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // The full size, not the trimmed one, or curl would take the shortfall for an error.
  return size * count;
}

// SOCK_CLOEXEC keeps the probe's socket from programs this process starts. A failed socket() gives
// -1, which curl reads as CURL_SOCKET_BAD.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURL* makeEasy(Probe& probe) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, probe.method->url().c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kProbeLimitMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kProbeLimitMs);
  // An empty proxy turns off the proxy variables of the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The loop runs on a pool thread, where curl must not use signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A probe is always fresh: no connection of an earlier one is reused.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &probe);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &probe);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &probe);
  return easy;
}

bool judge(Probe& probe, CURLcode result) {
  // Timeouts, refused connections, too many redirects and an oversized body end here. A 404 does
  // not: its transfer succeeds, and the status decides below.
  if (result != CURLE_OK) return false;
  long status = 0;
  char* url = nullptr;
  curl_easy_getinfo(probe.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(probe.easy, CURLINFO_EFFECTIVE_URL, &url);
  // No status line: not an HTTP answer.
  if (status <= 0) return false;
  probe.response.statusCode = status;
  // The text belongs to the easy handle, so it is copied before runProbes() cleans that up.
  probe.response.url = url ? url : probe.method->url();
  return probe.method->succeeds(probe.response, probe.body);
}

}  // namespace

struct ConnectivityCheck::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* multi = nullptr;  // while the loop runs
};

void ConnectivityCheck::cancel() {
  // The flag comes first, so a woken loop finds it set. Before the loop has stored its handle, or
  // after it has ended, the flag is all that changes.
  state_->cancelled = true;
  std::lock_guard lock(state_->mutex);
  if (state_->multi) curl_multi_wakeup(state_->multi);
}

namespace {

// The whole check: every probe in one multi loop, the first success removing the rest.
bool runProbes(const std::vector<ConnectivityMethod>& methods, ConnectivityCheck::State& state) {
  std::vector<Probe> probes(methods.size());
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return false;
  {
    std::lock_guard lock(state.mutex);
    state.multi = multi;
  }
  std::size_t running = 0;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    probes[i].method = &methods[i];
    // A refused URL keeps a null easy handle and isn't counted in `running`; if all are refused,
    // the loop is skipped and the result is false.
    if (!isProbeURL(methods[i].url())) continue;
    probes[i].easy = makeEasy(probes[i]);
    if (probes[i].easy && curl_multi_add_handle(multi, probes[i].easy) == CURLM_OK) {
      ++running;
    } else if (probes[i].easy) {
      curl_easy_cleanup(probes[i].easy);
      probes[i].easy = nullptr;
    }
  }
  bool reachable = false;
  // Of three probes, one success takes `running` from 3 to 2 and sets `reachable`; the loop ends
  // and the other two are closed below.
  while (running > 0 && !reachable && !state.cancelled) {
    int active = 0;
    if (curl_multi_perform(multi, &active) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Probe* probe = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &probe);
      // Read before the handle is removed, as that ends the life of `message`.
      CURLcode result = message->data.result;
      // judge() stands first so that it runs for each finished probe, and the `||` keeps an
      // earlier success when a later probe fails.
      reachable = judge(*probe, result) || reachable;
      curl_multi_remove_handle(multi, probe->easy);
      curl_easy_cleanup(probe->easy);
      probe->easy = nullptr;
      --running;
    }
    // Checked again, so that a success or a cancel isn't held up by a poll of up to 200 ms.
    if (running > 0 && !reachable && !state.cancelled) {
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
  }
  // Probes still in flight end here, their connections closed.
  for (auto& probe : probes) {
    if (probe.easy == nullptr) continue;
    curl_multi_remove_handle(multi, probe.easy);
    curl_easy_cleanup(probe.easy);
  }
  {
    // Cleared under the lock before the cleanup: a concurrent cancel() either wakes a live handle
    // or finds null.
    std::lock_guard lock(state.mutex);
    state.multi = nullptr;
  }
  curl_multi_cleanup(multi);
  return reachable;
}

}  // namespace

ConnectivityValidation::ConnectivityValidation(Callable validation)
    : validation_(std::make_shared<const Callable>(std::move(validation))) {}

ConnectivityValidation::ConnectivityValidation(long statusCode)
    : ConnectivityValidation([statusCode](const std::string&, const HTTPURLResponse& response,
                                          const std::vector<std::uint8_t>&) {
        return response.statusCode == statusCode;
      }) {}

ConnectivityValidation ConnectivityValidation::validation(Callable validation) {
  return ConnectivityValidation(std::move(validation));
}

const ConnectivityValidation& ConnectivityValidation::generate204Validation() {
  static const ConnectivityValidation shared(204L);
  return shared;
}

const ConnectivityValidation& ConnectivityValidation::generate200Validation() {
  static const ConnectivityValidation shared(200L);
  return shared;
}

bool ConnectivityValidation::operator()(const std::string& url, const HTTPURLResponse& response,
                                        const std::vector<std::uint8_t>& body) const {
  // An empty callable counts as false; calling it would throw.
  return *validation_ && (*validation_)(url, response, body);
}

ConnectivityMethod::ConnectivityMethod(Kind kind) : kind_(kind), url_(builtIn(kind).url) {}

ConnectivityMethod::ConnectivityMethod(std::string url, ConnectivityValidation validation)
    : kind_(Kind::custom),
      url_(std::move(url)),
      validation_(std::make_shared<const ConnectivityValidation>(std::move(validation))) {}

ConnectivityMethod ConnectivityMethod::custom(std::string url, ConnectivityValidation validation) {
  return ConnectivityMethod(std::move(url), std::move(validation));
}

bool ConnectivityMethod::succeeds(const HTTPURLResponse& response,
                                  const std::vector<std::uint8_t>& body) const {
  // The URL passed on is the final one after redirects, not the one this method was made with.
  if (kind_ == Kind::custom) return (*validation_)(response.url, response, body);
  return response.statusCode == builtIn(kind_).status;
}

std::shared_ptr<ConnectivityCheck> checkConnectivity(const ConnectivityMethods& methods,
                                                     Completion completion) {
  initialiseCurl();
  auto state = std::make_shared<ConnectivityCheck::State>();
  // The task owns this copy, so the caller's set may go at once. Dropping the returned check
  // doesn't cancel anything, as the task holds the State too.
  std::vector<ConnectivityMethod> list(methods.begin(), methods.end());
  dispatch::globalQueue(dispatch::QoSClass::utility)
      ->async([state, list = std::move(list), completion = std::move(completion)] {
        bool reachable = !list.empty() && runProbes(list, *state);
        if (completion) completion(reachable);
      });
  return std::make_shared<ConnectivityCheck>(state);
}

std::shared_ptr<ConnectivityCheck> checkConnectivity(const ConnectivityMethod& method,
                                                     Completion completion) {
  return checkConnectivity(ConnectivityMethods{method}, std::move(completion));
}

}  // namespace zyvra::network_connectivity_kit
