#pragma once

// Does this machine reach the Internet past any captive portal? Well-known check pages are
// fetched over plain HTTP, each judged by its status (or by a check of the caller's), racing:
// the first success ends the check.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zyvra::network_connectivity_kit {

// The final answer of a probe (after redirects).
struct HTTPURLResponse {
  std::string url;
  long statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A caller's judgement of an answer; copies share the callable, which any thread may call.
class ConnectivityValidation {
 public:
  using Callable = std::function<bool(const std::string& url, const HTTPURLResponse& response,
                                      const std::vector<std::uint8_t>& body)>;

  explicit ConnectivityValidation(Callable validation);
  // True exactly on this status.
  explicit ConnectivityValidation(long statusCode);
  static ConnectivityValidation validation(Callable validation);
  static const ConnectivityValidation& generate204Validation();
  static const ConnectivityValidation& generate200Validation();

  bool operator()(const std::string& url, const HTTPURLResponse& response,
                  const std::vector<std::uint8_t>& body) const;

 private:
  std::shared_ptr<const Callable> validation_;
};

// What to fetch and how to judge it. Equal methods have equal URLs, validations aside.
class ConnectivityMethod {
 public:
  enum class Kind {
    custom,
    appleCaptive,
    appleLibrary,
    googleGstatic,
    cloudflare,
    vivoWifi,
    miuiConnect
  };

  static ConnectivityMethod custom(std::string url, ConnectivityValidation validation);
  static ConnectivityMethod appleCaptive() { return ConnectivityMethod(Kind::appleCaptive); }
  static ConnectivityMethod appleLibrary() { return ConnectivityMethod(Kind::appleLibrary); }
  static ConnectivityMethod googleGstatic() { return ConnectivityMethod(Kind::googleGstatic); }
  static ConnectivityMethod cloudflare() { return ConnectivityMethod(Kind::cloudflare); }
  static ConnectivityMethod vivoWifi() { return ConnectivityMethod(Kind::vivoWifi); }
  static ConnectivityMethod miuiConnect() { return ConnectivityMethod(Kind::miuiConnect); }

  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  // Built-in kinds want 200 or 204 exactly; `custom` asks its validation.
  bool succeeds(const HTTPURLResponse& response, const std::vector<std::uint8_t>& body) const;
  // Only `custom` reads the body.
  bool needsBody() const { return kind_ == Kind::custom; }

  friend bool operator==(const ConnectivityMethod& a, const ConnectivityMethod& b) {
    return a.url_ == b.url_;
  }

 private:
  explicit ConnectivityMethod(Kind kind);
  ConnectivityMethod(std::string url, ConnectivityValidation validation);

  Kind kind_;
  std::string url_;
  std::shared_ptr<const ConnectivityValidation> validation_;
};

}  // namespace zyvra::network_connectivity_kit

template <>
struct std::hash<zyvra::network_connectivity_kit::ConnectivityMethod> {
  std::size_t operator()(const zyvra::network_connectivity_kit::ConnectivityMethod& m) const {
    return std::hash<std::string>{}(m.url());
  }
};

namespace zyvra::network_connectivity_kit {

using ConnectivityMethods = std::unordered_set<ConnectivityMethod>;
using Completion = std::function<void(bool reachable)>;

// A check in flight. cancel() ends its probes, which then count as false.
class ConnectivityCheck {
 public:
  struct State;
  explicit ConnectivityCheck(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

// Every probe waits at most 3 s to connect and 3 s for the whole transfer, follows redirects
// over http and https only, and takes no proxy from the environment. The probes run in one
// loop on a pool thread; `completion` runs there once, after every probe has ended: true when
// one succeeded. An empty set completes with false and sends nothing.
std::shared_ptr<ConnectivityCheck> checkConnectivity(const ConnectivityMethods& methods,
                                                     Completion completion);
std::shared_ptr<ConnectivityCheck> checkConnectivity(const ConnectivityMethod& method,
                                                     Completion completion);

}  // namespace zyvra::network_connectivity_kit
