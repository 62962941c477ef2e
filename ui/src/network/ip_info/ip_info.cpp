/*
 * Finds the public address and country by asking one service and, if that gives nothing, a second
 * one, and brings both replies into the same IpInfoEntity. Both lookups go through fetchWithRetry
 * and turn any standard exception, from transport to parsing, into an empty result, which is what
 * lets getIpInfo move on to the next source. The reply types are read and written through tables
 * that pair a key with a member, so parsing and output share one list of fields. No state is kept
 * between calls; the origins travel by value through the coroutines.
 */
#include "network/ip_info/ip_info.hpp"

#include <array>
#include <cmath>
#include <map>
#include <stdexcept>

#include "network/dio_manager.hpp"
#include "router/scheduler.hpp"

namespace appcore::ip_info {
namespace {

using network::Answer;
using network::DioManager;
using network::HttpRequest;
using network::NetError;
using network::NetErrorKind;

// A missing key, a null and a value of another kind all give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> textAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string requiredText(const Json& object, const char* key) {
  auto text = textAt(object, key);
  if (!text) throw std::runtime_error(std::string("IpInfoEntity: \"") + key + "\" is no text");
  return *text;
}

// One GET with its own client; a 503 is asked again after growing pauses, any other status ends
// the tries, and a transport error is not repeated. Raises NetError.
QCoro::Task<Answer> fetchWithRetry(IpInfoOrigins origins, std::string url,
                                   network::TextPairs headers) {
  DioManager client(origins.trustedCaFile);  // made and closed by this call alone
  // The same limit goes to each phase separately: with 10 s, connecting may take up to 10 s and
  // the wait for the first arrival another 10 s.
  const network::Timeouts bound{origins.tryLimit, origins.tryLimit, origins.tryLimit};
  for (int retry = 0;; ++retry) {
    // C++ allows no co_await inside a catch handler, so the handler just works out the pause and
    // the wait happens after it.
    std::optional<std::chrono::milliseconds> pause;
    try {
      // URL and headers are copied, not moved, since a further try needs them again.
      HttpRequest request{"GET", url, std::nullopt, network::Body{}, headers, bound};
      auto fetch = client.fetch(std::move(request));
      Answer answer = co_await std::move(fetch);
      co_return answer;
    } catch (const NetError& error) {
      const bool unavailable = error.kind() == NetErrorKind::badResponse && error.answer() &&
                               error.answer()->status == 503;
      // Tries 0, 1 and 2 may lead to a pause; at retry 3 the error leaves, so at most four
      // requests go out. The bare throw keeps the original NetError with its answer.
      if (!unavailable || retry >= IpInfoTools::kRetries) throw;
      // 500 ms times 1.5 to the power of retry: 500, 750 and 1125 ms, together 2375 ms of pauses.
      pause = std::chrono::milliseconds(static_cast<long long>(
          std::llround(IpInfoTools::kFirstRetryDelay.count() * std::pow(1.5, retry))));
    }
    auto wait = router::Scheduler::current().sleep(*pause);
    co_await std::move(wait);
  }
}

std::string bodyText(const Answer& answer) {
  return std::string(answer.body.constData(), static_cast<std::size_t>(answer.body.size()));
}

}  // namespace

const IpInfoSource& IpInfoSource::server() {
  static const IpInfoSource source{"server"};
  return source;
}

const IpInfoSource& IpInfoSource::cloudflare() {
  static const IpInfoSource source{"cloudflare"};
  return source;
}

// Any text is accepted as a name, not just those of the two built-in sources.
IpInfoSource IpInfoSource::fromJson(const Json& value) {
  if (!value.is_object()) throw std::runtime_error("IpInfoSource: no object");
  auto name = textAt(value, "name");
  if (!name) throw std::runtime_error("IpInfoSource: \"name\" is no text");
  return IpInfoSource{*name};
}

Json IpInfoEntity::toJson() const {
  Json object = Json::object();
  // ordered_json keeps the order of insertion, so the order of these assignments is the order in
  // the output.
  object["outIp"] = outIp;
  object["countryCode"] = countryCode;
  object["ipInfoSource"] = ipInfoSource.toJson();
  return object;
}

IpInfoEntity IpInfoEntity::fromJson(const Json& value) {
  if (!value.is_object()) throw std::runtime_error("IpInfoEntity: no object");
  const auto source = value.find("ipInfoSource");
  if (source == value.end()) throw std::runtime_error("IpInfoEntity: \"ipInfoSource\" missing");
  // Braced initializers run from left to right, so with several faults outIp is reported before
  // countryCode, and both before a faulty source; a missing source was reported earlier still.
  return IpInfoEntity{requiredText(value, "outIp"), requiredText(value, "countryCode"),
                      IpInfoSource::fromJson(*source)};
}

namespace {
using ServerField = std::optional<std::string> ServerIpInfoEntity::*;
// Drives both fromJson and toJson, so a new field needs one row here, and the row order is the
// output order. The size must match: a row too few would leave a null key and a null member
// pointer at the end. The JSON keys are exact, such as "country_code" for countryCode.
constexpr std::array<std::pair<const char*, ServerField>, 9> kServerFields{{
    {"request", &ServerIpInfoEntity::request},
    {"startIp", &ServerIpInfoEntity::startIp},
    {"endIP", &ServerIpInfoEntity::endIP},
    {"country", &ServerIpInfoEntity::country},
    {"country_code", &ServerIpInfoEntity::countryCode},
    {"province", &ServerIpInfoEntity::province},
    {"city", &ServerIpInfoEntity::city},
    {"isp", &ServerIpInfoEntity::isp},
    {"source", &ServerIpInfoEntity::source},
}};

using TraceField = std::string IpInfoCloudFlareEntity::*;
// Used by fromString, fromJson and toJson alike; its size must be kept in step with its rows as
// well.
constexpr std::array<std::pair<const char*, TraceField>, 16> kTraceFields{{
    {"fl", &IpInfoCloudFlareEntity::fl},
    {"h", &IpInfoCloudFlareEntity::h},
    {"ip", &IpInfoCloudFlareEntity::ip},
    {"ts", &IpInfoCloudFlareEntity::ts},
    {"visit_scheme", &IpInfoCloudFlareEntity::visit_scheme},
    {"uag", &IpInfoCloudFlareEntity::uag},
    {"colo", &IpInfoCloudFlareEntity::colo},
    {"sliver", &IpInfoCloudFlareEntity::sliver},
    {"http", &IpInfoCloudFlareEntity::http},
    {"loc", &IpInfoCloudFlareEntity::loc},
    {"tls", &IpInfoCloudFlareEntity::tls},
    {"sni", &IpInfoCloudFlareEntity::sni},
    {"warp", &IpInfoCloudFlareEntity::warp},
    {"gateway", &IpInfoCloudFlareEntity::gateway},
    {"rbi", &IpInfoCloudFlareEntity::rbi},
    {"kex", &IpInfoCloudFlareEntity::kex},
}};
}  // namespace

ServerIpInfoEntity ServerIpInfoEntity::fromJson(const Json& value) {
  if (!value.is_object()) throw std::runtime_error("ServerIpInfoEntity: no object");
  ServerIpInfoEntity entity;
  for (const auto& [key, member] : kServerFields) entity.*member = textAt(value, key);
  return entity;
}

Json ServerIpInfoEntity::toJson() const {
  Json object = Json::object();
  for (const auto& [key, member] : kServerFields) {
    // An absent field is written as null, so all keys appear, and reading the null back leaves the
    // field absent again.
    object[key] = this->*member ? Json(*(this->*member)) : Json(nullptr);
  }
  return object;
}

IpInfoCloudFlareEntity IpInfoCloudFlareEntity::fromString(const std::string& text) {
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  // For "ip=A\nloc=DE" (11 characters) the first line ends at 4, the next starts at 5 and ends at
  // 11, and start becomes 12, which ends the loop. Text ending in a line feed gives one last empty
  // line, which has no "=" and is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // A second "=" drops the whole line: "uag=a=b" leaves uag empty.
    if (equals != std::string::npos && line.find('=', equals + 1) == std::string::npos) {
      pairs[line.substr(0, equals)] = line.substr(equals + 1);
    }
    start = end + 1;
  }
  IpInfoCloudFlareEntity entity;
  // Going through the table and not through the pairs ignores keys the entity has no member for.
  for (const auto& [key, member] : kTraceFields) {
    const auto it = pairs.find(key);
    entity.*member = it == pairs.end() ? std::string() : it->second;
  }
  return entity;
}

IpInfoCloudFlareEntity IpInfoCloudFlareEntity::fromJson(const Json& value) {
  if (!value.is_object()) throw std::runtime_error("IpInfoCloudFlareEntity: no object");
  IpInfoCloudFlareEntity entity;
  for (const auto& [key, member] : kTraceFields) entity.*member = textAt(value, key).value_or("");
  return entity;
}

Json IpInfoCloudFlareEntity::toJson() const {
  Json object = Json::object();
  for (const auto& [key, member] : kTraceFields) object[key] = this->*member;
  return object;
}

QCoro::Task<std::optional<IpInfoEntity>> IpInfoTools::getIpInfo(IpInfoOrigins origins) {
  // The origins are copied here because the second source may still need them; that later call can
  // take them by move.
  auto fromServer = getIpInfoFromServer(origins);
  std::optional<IpInfoEntity> found = co_await std::move(fromServer);
  if (found) co_return found;
  auto fromTrace = getIpInfoFromCloudflare(std::move(origins));
  found = co_await std::move(fromTrace);
  co_return found;
}

QCoro::Task<std::optional<IpInfoEntity>> IpInfoTools::getIpInfoFromServer(IpInfoOrigins origins) {
  try {
    const std::string url = origins.api + "/getIpInfo";
    auto fetch = fetchWithRetry(origins, url, network::TextPairs{{"x-token", ""}});
    const Answer answer = co_await std::move(fetch);
    // Text that is not JSON throws here and ends in the catch below, like a failed request.
    const Json body = Json::parse(bodyText(answer));
    const auto entity = ServerIpInfoEntity::fromJson(body);
    // Both fields must be present as text; an empty text counts as present.
    if (!entity.request || !entity.countryCode) {
      throw std::runtime_error("serverIpInfo request or country is null");
    }
    co_return IpInfoEntity{*entity.request, *entity.countryCode, IpInfoSource::server()};
  } catch (const std::exception&) {
    // A failing source only gives nothing; the caller decides what the user hears.
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<IpInfoEntity>> IpInfoTools::getIpInfoFromCloudflare(
    IpInfoOrigins origins) {
  try {
    // An empty origin switches this source off without sending a request.
    if (origins.trace.empty()) co_return std::nullopt;
    auto fetch = fetchWithRetry(origins, origins.trace + "/cdn-cgi/trace", {});
    const Answer answer = co_await std::move(fetch);
    const auto entity = IpInfoCloudFlareEntity::fromString(bodyText(answer));
    co_return IpInfoEntity{entity.ip, entity.loc, IpInfoSource::cloudflare()};
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace appcore::ip_info
