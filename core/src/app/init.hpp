#pragma once

#include <filesystem>

#include "app/config.hpp"
#include "common/error.hpp"

namespace tarvonic::config {

// The process-wide set-up, run once at the first start: the log pipeline with the tracing
// settings of `config`, the fatal-error handler, the configuration directory `home_dir` and,
// when profile.store_fake_ip is true, the cache store in "<home_dir>/cache.dir". Later calls
// do nothing and succeed; concurrent callers wait for the first to finish. A log pipeline that
// can't be installed (a log path that is a link included) fails the call and leaves nothing in
// place, so a later call tries again; a run that failed after that is not repeated.
Result<void> init(const std::filesystem::path& home_dir, const app::Config& config);

// Whether init has run, so set_log_level can no longer fail.
bool initialised();

// Replaces the filter of the whole process by the single level. Fails with
// "should call config::init() first" before init has run.
Result<void> set_log_level(app::LogLevel level);

}  // namespace tarvonic::config
