#pragma once

// The machine's public address and its country from two sources in turn: the service's own
// lookup, then a content-delivery network's trace. Each source makes and closes its own client;
// a 503 is tried again three times after 500, 750 and 1125 ms (on the Scheduler); every try is
// bounded, so a stalled source ends as a transport failure.

#include <QCoroTask>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace appcore::ip_info {

using Json = nlohmann::ordered_json;

struct IpInfoSource {
  std::string name;

  static const IpInfoSource& server();
  static const IpInfoSource& cloudflare();
  friend bool operator==(const IpInfoSource&, const IpInfoSource&) = default;

  Json toJson() const { return Json{{"name", name}}; }
  // Raises std::runtime_error when the value is no object with a text "name".
  static IpInfoSource fromJson(const Json& value);
};

struct IpInfoEntity {
  std::string outIp;
  std::string countryCode;
  IpInfoSource ipInfoSource;

  friend bool operator==(const IpInfoEntity&, const IpInfoEntity&) = default;
  // "outIp", "countryCode", "ipInfoSource", in this order.
  Json toJson() const;
  // All three keys are required; raises std::runtime_error naming the fault.
  static IpInfoEntity fromJson(const Json& value);
};

// The service's answer; only "request" and "country_code" are used.
struct ServerIpInfoEntity {
  std::optional<std::string> request, startIp, endIP, country, countryCode, province, city, isp,
      source;

  // A missing key or one of another kind leaves its field absent; a body that is no object
  // raises std::runtime_error.
  static ServerIpInfoEntity fromJson(const Json& value);
  Json toJson() const;
};

// The trace's lines "key=value"; a key it lacks is the empty text.
struct IpInfoCloudFlareEntity {
  std::string fl, h, ip, ts, visit_scheme, uag, colo, sliver, http, loc, tls, sni, warp, gateway,
      rbi, kex;

  // Lines split at line feeds; a line with exactly one "=" adds its pair (a later key wins);
  // keys and values are not trimmed.
  static IpInfoCloudFlareEntity fromString(const std::string& text);
  static IpInfoCloudFlareEntity fromJson(const Json& value);
  Json toJson() const;
};

struct IpInfoOrigins {
  // The service's API origin ("/getIpInfo" lies directly under it).
  std::string api;
  // The origin answering "/cdn-cgi/trace".
  std::string trace;
  // CAs trusted besides the system's.
  std::string trustedCaFile;
  // The bound of each try.
  std::chrono::milliseconds tryLimit{10'000};
};

struct IpInfoTools {
  static constexpr int kRetries = 3;
  static constexpr std::chrono::milliseconds kFirstRetryDelay{500};

  // The service first; the trace only when the service gives nothing.
  static QCoro::Task<std::optional<IpInfoEntity>> getIpInfo(IpInfoOrigins origins);
  static QCoro::Task<std::optional<IpInfoEntity>> getIpInfoFromServer(IpInfoOrigins origins);
  static QCoro::Task<std::optional<IpInfoEntity>> getIpInfoFromCloudflare(IpInfoOrigins origins);
};

}  // namespace appcore::ip_info
