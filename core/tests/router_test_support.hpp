#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "dravik/dns/dns_resolver.hpp"
#include "session/address.hpp"

namespace tarvonic::testing {

namespace asio = boost::asio;

inline SocketAddr sock(const std::string& ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

inline std::filesystem::path geoip_fixture_dir() {
  return std::filesystem::path(TARVONIC_SOURCE_DIR) / "core/tests/fixtures/geoip";
}

// Captures the log lines of the process; the pipeline can be installed once per process, so
// only inside a child of `in_log_child`.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) : writer_(std::make_shared<CaptureWriter>()) {
    auto parsed = tracing::Filter::parse(filter);
    if (!parsed || !tracing::install(*parsed, writer_)) std::abort();
  }

  std::size_t size() const { return writer_->lines().size(); }

  // "<LEVEL> <message>" of the lines of `target` written since line `from`.
  std::vector<std::string> messages(std::string_view target, std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto all = writer_->lines();
    const std::string marker = " " + std::string(target) + ": ";
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string line = all[i];
      if (!line.empty() && line.back() == '\n') line.pop_back();
      auto at = line.find(marker);
      if (at == std::string::npos) continue;
      // Level, then the source position that ends in ": " before the message.
      std::string level = line.substr(0, at);
      level = level.substr(level.find_last_of(' ') + 1);
      auto message = line.find(": ", at + marker.size());
      if (message == std::string::npos) continue;
      out.push_back(level + " " + line.substr(message + 2));
    }
    return out;
  }

 private:
  std::shared_ptr<CaptureWriter> writer_;
};

// Runs `body` in a forked child with a log capture under `filter`; the test fails when any
// expectation in the child failed (its messages are shown).
inline void in_log_child(std::string_view filter, const std::function<void(LogCapture&)>& body) {
  auto child = run_in_child([&] {
    LogCapture log(filter);
    body(log);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

// Runs one operation to its end on `io`, bounded so a fault cannot hang a test. What it returns
// may hold objects of `io`, which must outlive them.
template <class T>
T run_bounded_on(asio::io_context& io, asio::awaitable<T> op,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run_for(limit);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("operation did not finish in time");
  }
  return done.get();
}

// The same on a fresh io_context, for results that hold none of its objects.
template <class T>
T run_bounded(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  return run_bounded_on(io, std::move(op), limit);
}

// A resolver of the test's own: answers from a table, counts every lookup, and can hold its
// answers back for a while (without blocking a thread).
class FakeResolver final : public dns::DnsResolver {
 public:
  void answer(const std::string& host, std::vector<std::string> ips) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(ips);
  }
  void delay(std::chrono::milliseconds d) { delay_ = d; }

  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

  asio::awaitable<Result<std::vector<SocketAddr>>> lookup(std::string host,
                                                          std::uint16_t port) override {
    std::vector<std::string> ips;
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      ++lookups_;
      hosts_.push_back(host);
      if (auto it = answers_.find(host); it != answers_.end()) {
        known = true;
        ips = it->second;
      }
    }
    if (delay_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!known) co_return fail(ErrorKind::Other, "no answer for " + host);
    std::vector<SocketAddr> out;
    for (const auto& ip : ips) out.push_back(sock(ip, port));
    co_return out;
  }

  asio::awaitable<Result<dns::Message>> send(const dns::Message&) override {
    co_return fail(ErrorKind::Other, "not used");
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::chrono::milliseconds delay_{0};
  int lookups_ = 0;
  std::vector<std::string> hosts_;
};

}  // namespace tarvonic::testing
