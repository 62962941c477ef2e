/*
 * Looks up the public IP information and keeps the last success in local storage as a fallback.
 * getIpInfoAsync tries the network first, then the stored copy, and sends reports through
 * router::detach so that its caller does not wait for them.
 */
#include "network/request/ip_info_api.hpp"

#include "config/local_storage.hpp"
#include "global/logger_manager.hpp"
#include "network/request/api_classes.hpp"
#include "network/request/exception_report.hpp"
#include "network/screen_services.hpp"
#include "router/detach.hpp"

namespace appcore::network {

IpInfoAPi& IpInfoAPi::instance() {
  static IpInfoAPi* const api = new IpInfoAPi();
  return *api;
}

QCoro::Task<std::optional<ip_info::IpInfoEntity>> IpInfoAPi::getIpInfoAsync() {
  auto lookup = ip_info::IpInfoTools::getIpInfo(origins_ ? *origins_ : startUpOrigins());
  std::optional<ip_info::IpInfoEntity> found = co_await std::move(lookup);
  if (found) {
    config::LocalStorage::setString(config::StorageKeys::ipInfo, found->toJson().dump());
    // Still a success for the caller and already stored, but reported because another source had
    // to answer.
    if (found->ipInfoSource == ip_info::IpInfoSource::cloudflare()) {
      router::detach(ExceptionReportUtils::report(ExceptionReportType::getIpInfoFailed,
                                                  std::string("fallback to cloudFlare")));
    }
    co_return found;
  }
  // The stored copy may be out of date. The toast appears only when there is none, while the
  // report goes out either way.
  auto cached = getLocalIpInfo();
  if (!cached) ScreenServices::current().showToast(tr("networkDataIsNull"));
  router::detach(ExceptionReportUtils::report(
      ExceptionReportType::getIpInfoFailed,
      "fallback to localCache(" + std::string(cached ? "exist" : "null") + ")"));
  co_return cached;
}

ip_info::IpInfoOrigins IpInfoAPi::startUpOrigins() {
  const auto& api = NetUrl::settings();
  return ip_info::IpInfoOrigins{api.apiOrigin, CallSettings::current().traceOrigin,
                                api.trustedCaFile};
}

std::optional<ip_info::IpInfoEntity> IpInfoAPi::getLocalIpInfo() {
  try {
    const std::string text = config::LocalStorage::getString(config::StorageKeys::ipInfo);
    // Empty text means nothing is stored and is not logged; text that fails to parse is logged and
    // also gives no value.
    if (text.empty()) return std::nullopt;
    return ip_info::IpInfoEntity::fromJson(ip_info::Json::parse(text));
  } catch (const std::exception& error) {
    global::LoggerManager::instance().writeOperationLog(
        std::string("getIpInfo from local cache error: ") + error.what());
  }
  return std::nullopt;
}

}  // namespace appcore::network
