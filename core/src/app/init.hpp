#pragma once

#include <filesystem>

#include "app/config.hpp"
#include "common/error.hpp"

namespace tarvonic::config {

// The set-up of one start. The first installs the log pipeline and the fatal-error handler; each
// start then gets its own: the log destination of its tracing settings, the configuration
// directory `home_dir` and, when profile.store_fake_ip is true, the cache store in
// "<home_dir>/cache.dir" (otherwise none), so that nothing of one start (another user's, say)
// reaches the next. Concurrent callers run one after the other. A log pipeline that can't be
// installed (a log path that is a link included) fails the call and leaves nothing in place,
// so a later call tries again.
Result<void> init(const std::filesystem::path& home_dir, const app::Config& config);

// Whether init has installed the pipeline, so set_log_level can no longer fail.
bool initialised();

// Replaces the filter of the whole process by the single level. Fails with
// "should call config::init() first" before init has run.
Result<void> set_log_level(app::LogLevel level);

}  // namespace tarvonic::config
