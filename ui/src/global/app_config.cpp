#include "global/app_config.hpp"

#include <cstdlib>
#include <regex>
#include <stdexcept>

#ifndef APPCORE_API_ORIGIN
#error "APPCORE_API_ORIGIN is a setting of the build"
#endif

namespace appcore::global {

AppConfig& AppConfig::instance() {
  static AppConfig* const config = new AppConfig();  // lives for the whole process
  return *config;
}

Environment Environment::fromStartupSettings() {
  Environment environment{APPCORE_API_ORIGIN, {}};
  if (const char* origin = std::getenv("ZYVRA_API_ORIGIN"); origin && *origin) {
    environment.apiOrigin = origin;
  }
  if (const char* file = std::getenv("ZYVRA_TRUSTED_CA_FILE"); file && *file) {
    environment.trustedCaFile = file;
  }
  return environment;
}

void AppConfig::init(Environment environment) {
  auto& config = instance();
  if (config.assigned_) throw std::logic_error("AppConfig.init called twice");
  if (!isApiOrigin(environment.apiOrigin)) {
    throw std::invalid_argument("the API origin \"" + environment.apiOrigin +
                                "\" is not https://host[:port] without a trailing slash");
  }
  config.environment_ = std::move(environment);
  config.assigned_ = true;
}

bool AppConfig::isApiOrigin(const std::string& origin) {
  // Only HTTPS: the token travels in every request.
  static const std::regex form(R"(https://([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?)");
  return std::regex_match(origin, form);
}

const Environment& AppConfig::environment() const {
  if (!assigned_) throw std::logic_error("AppConfig.environment read before AppConfig.init");
  return environment_;
}

}  // namespace appcore::global
