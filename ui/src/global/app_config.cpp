/*
 * Keeps one settings record for the process, which init must fill exactly once before environment
 * may hand it out.
 */
#include "global/app_config.hpp"

#include <stdexcept>

namespace appcore::global {

AppConfig& AppConfig::instance() {
  static AppConfig* const config = new AppConfig();  // lives for the whole process
  return *config;
}

void AppConfig::init(Environment environment) {
  auto& config = instance();
  // Checked before the move, so a refused second call leaves the first record untouched.
  if (config.assigned_) throw std::logic_error("AppConfig.init called twice");
  config.environment_ = std::move(environment);
  config.assigned_ = true;
}

const Environment& AppConfig::environment() const {
  if (!assigned_) throw std::logic_error("AppConfig.environment read before AppConfig.init");
  return environment_;
}

}  // namespace appcore::global
