#include "app/init.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/path.hpp"
#include "dravik-tracing/format.hpp"
#include "dravik-tracing/panic.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "dravik/profile/cache_store.hpp"

namespace tarvonic::config {

namespace {

constexpr std::string_view kCacheDirName = "cache.dir";
constexpr std::string_view kInvalidLogging = "Invalid logging configuration";

std::mutex g_init_mutex;
std::atomic<bool> g_init_done{false};

std::shared_ptr<tracing::Writer> make_writer(const app::TracingConfig& tracing_config) {
  if (!tracing_config.log_path) return tracing::make_stdout_writer();
  return tracing::make_tee_writer(
      *tracing_config.log_path, tracing_config.max_file_size.value_or(tracing::kDefaultMaxFileSize),
      tracing_config.max_files.value_or(tracing::kDefaultMaxFiles));
}

// The core runs as root in a folder its user owns: a log path that is a link could make it write
// wherever the link points.
Result<void> check_log_path(const app::TracingConfig& tracing_config) {
  if (!tracing_config.log_path) return {};
  struct stat st {};
  if (::lstat(tracing_config.log_path->c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(
        Error::from_errno(errno).context("cannot inspect log path " + *tracing_config.log_path));
  }
  if (S_ISLNK(st.st_mode)) {
    return fail(ErrorKind::InvalidInput,
                "log path is a symbolic link: " + *tracing_config.log_path);
  }
  return {};
}

// The daemon links the core, so a logging set-up that can't be installed is the start's error,
// never the end of the process.
Result<void> install_log_pipeline(const app::TracingConfig& tracing_config) {
  if (auto checked = check_log_path(tracing_config); !checked) return checked;
  auto filter = tracing::Filter::parse(tracing::kDefaultFilter);
  if (!filter) return fail(filter.error().context(std::string(kInvalidLogging)));
  if (auto installed = tracing::install(std::move(*filter), make_writer(tracing_config));
      !installed) {
    return fail(installed.error().context(std::string(kInvalidLogging)));
  }
  return {};
}

// A later start logs where its own configuration says, never into an earlier start's file. A
// refused path leaves standard output, so nothing more reaches the earlier file either.
Result<void> replace_log_writer(const app::TracingConfig& tracing_config) {
  if (auto checked = check_log_path(tracing_config); !checked) {
    (void)tracing::set_writer(tracing::make_stdout_writer());
    return checked;
  }
  return tracing::set_writer(make_writer(tracing_config));
}

// This start's own home, cache store and (once the pipeline stands) log destination.
Result<void> set_up_start(const std::filesystem::path& home_dir, const app::Config& config) {
  if (auto set = common::set_config_dir(home_dir); !set) return set;
  auto dir = common::config_dir();
  if (!dir) return fail(dir.error());
  TV_INFO("tarvonic::common::path", "setting configuration directory: {}",
          tracing::quote_text(dir->string()));

  if (!config.profile.store_fake_ip.value_or(false)) {
    profile::close_cache_store();
    return {};
  }
  // LMDB has no page cache size or flush interval of its own to set: it maps the file and
  // writes at each commit, so its defaults stand.
  if (auto opened = profile::open_cache_store(*dir / kCacheDirName); !opened) {
    return fail(opened.error().context("initialize cache.dir failed"));
  }
  return {};
}

}  // namespace

Result<void> init(const std::filesystem::path& home_dir, const app::Config& config) {
  std::lock_guard lock(g_init_mutex);
  if (!g_init_done.load(std::memory_order_acquire)) {
    // Nothing is in place yet when the log pipeline fails, so a later start may try again.
    if (auto logging = install_log_pipeline(config.tracing); !logging) return logging;
    tracing::install_panic_hook();
    g_init_done.store(true, std::memory_order_release);
  } else if (auto logging = replace_log_writer(config.tracing); !logging) {
    return logging;
  }
  return set_up_start(home_dir, config);
}

bool initialised() { return g_init_done.load(std::memory_order_acquire); }

Result<void> set_log_level(app::LogLevel level) {
  if (!g_init_done.load(std::memory_order_acquire)) {
    return fail(ErrorKind::Other, "should call config::init() first");
  }
  if (auto set = tracing::set_filter(tracing::Filter::of_level(level)); !set) return set;
  TV_INFO("dravik_tracing::level", "Set new log level: {}", tracing::level_name(level));
  return {};
}

}  // namespace tarvonic::config
