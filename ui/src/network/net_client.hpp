#pragma once

// Every back-end call of the UI library goes through NetClient: it sends the request with its
// own time-outs, writes an encrypted dump of the request (before it leaves) and of the answer
// into the operation log, applies a refreshed "New-Token", and turns every outcome into a
// NetResponse. Failures become translated texts and a "network_error" event; some codes of the
// back end sign the user out.

#include <QCoroTask>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "network/dio_manager.hpp"
#include "network/net_response.hpp"

namespace appcore::network {

// The start-up settings of the back end: its origin and a CA file trusted besides the
// system's. Certificates are always checked; no setting turns the check off.
struct ApiSettings {
  // "https://host[:port]", no trailing slash.
  std::string apiOrigin;
  // PEM; none when empty.
  std::string trustedCaFile;
};

struct NetUrl {
  static constexpr std::string_view kApiPath = "/kestrom/api";
  // Once at start-up, from the build's environment, before the first call. A second call is a
  // programming error (std::logic_error), as is reading before it; an origin that is not https
  // is std::invalid_argument, since the token travels in every request.
  static void init(ApiSettings settings);
  static const ApiSettings& settings();
  static bool isApiOrigin(const std::string& origin);
  // The origin + "/kestrom/api".
  static std::string baseUrl();
  // The push channel's address and the web sign-in page (request/api_classes.cpp).
  static std::string baseWsUrl();
  static std::string signInH5();
};

struct Utils {
  // The addresses of the URL's host by the system resolver, within five seconds; empty when the
  // URL does not parse or the lookup fails.
  static QCoro::Task<std::vector<std::string>> lookup(std::string url);
};

class NetClient {
 public:
  // The client over DioManager::instance().
  static NetClient& instance();
  explicit NetClient(DioManager& dio) : dio_(dio) {}

  QCoro::Task<NetResponse> get(std::string url, Options options = {},
                               std::optional<TextPairs> queryParameters = std::nullopt);
  // `timeout` replaces all three time-outs of this call alone.
  QCoro::Task<NetResponse> post(std::string url, Body data = {}, Options options = {},
                                std::optional<TextPairs> queryParameters = std::nullopt,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  QCoro::Task<NetResponse> del(std::string url, Body data = {}, Options options = {});
  // A HEAD request: its status, or -1 when the answer has none.
  QCoro::Task<int> getResponseCode(std::string url);

  // Every method of the table above in one: "GET", "POST" or "DELETE"; any other yields no
  // answer, a failure.
  QCoro::Task<NetResponse> sendRequest(std::string method, std::string url,
                                       std::optional<TextPairs> queryParameters, Body data,
                                       Options options,
                                       std::optional<std::chrono::milliseconds> timeout);

 private:
  DioManager& dio_;
};

// The back end's codes that sign the user out; "ERR_COUNTRY_BLACKLIST" also shows the
// not-available notice, which neither the back action nor a tap outside closes.
void handleSpecialErrorCode(const std::string& code);

}  // namespace appcore::network
