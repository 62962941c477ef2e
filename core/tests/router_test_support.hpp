#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/error.hpp"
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

// Collects the log lines written while it lives, as "<target>: <text>".
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  // Ends the capture; later calls return the same lines.
  const std::vector<std::string>& lines() {
    if (!taken_) {
      taken_ = true;
      std::istringstream in(::testing::internal::GetCapturedStdout());
      for (std::string line; std::getline(in, line);) lines_.push_back(line);
    }
    return lines_;
  }
  int count(const std::string& line) {
    const auto& all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

 private:
  bool taken_ = false;
  std::vector<std::string> lines_;
};

// Runs one operation to its end on a fresh io_context, bounded so a fault cannot hang a test.
template <class T>
T run_bounded(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run_for(limit);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("operation did not finish in time");
  }
  return done.get();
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
