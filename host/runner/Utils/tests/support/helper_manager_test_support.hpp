/*
 * Test doubles for the parties around HelperManager: the manager's subclass hooks, its status
 * delegate, the logger's delegate and the daemon at the other end of the connection. The recorders
 * and the daemon may be called from other threads than the test's, so each guards its state with a
 * mutex and hands out copies. ScriptedDaemon records a call first and then answers it from its
 * table, or keeps its responder until release().
 */
#pragma once

#include <gtest/gtest.h>

#include <LoggerKit/logger_kit.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <zyvra/ipc/server.hpp>

#include "Utils/helper_manager.hpp"

namespace zyvra::testing {

// The manager's own parts; the shell's operations belong to other tests.
class BareHelperManager final : public HelperManager {
 public:
  using HelperManager::HelperManager;
  bool runRestoreDNS() override { return false; }
  HelperStatus getHelperStatus() override { return {}; }
};

class RecordingDelegate : public HelperManagerDelegate {
 public:
  void vpnStatusDidChange(VPNStatus status) override {
    std::lock_guard lock(mutex_);
    heard_.push_back(status);
  }
  std::vector<VPNStatus> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<VPNStatus> heard_;
};

// Keeps every record of the shared logger while it is the logger's delegate.
class RecordingLogger : public logger_kit::LoggerKitDelegate {
 public:
  struct Line {
    logger_kit::Level level;
    std::string function;
    std::string message;
  };
  void logger(logger_kit::LoggerKit&, const logger_kit::Log& log) override {
    std::lock_guard lock(mutex_);
    // A record's level and function are optional; a missing one is kept as verbose or as an empty
    // name.
    lines_.push_back(
        {log.level.value_or(logger_kit::Level::verbose), log.function.value_or(""), log.message});
  }
  // Asks for the verbose level so that records are not held back for their level.
  logger_kit::Level minLevel(const logger_kit::LoggerKit&) const override {
    return logger_kit::Level::verbose;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// A daemon in the test's own process. Each selector answers as scripted (null when not);
// a held selector keeps its responders until release().
class ScriptedDaemon : public ipc::ServerHandler {
 public:
  // Also ends a hold on the selector, but only for later calls: responders already kept still wait
  // for release().
  void script(const std::string& sel, ipc::Value value) {
    std::lock_guard lock(mutex_);
    answers_[sel] = std::move(value);
    held_sel_.erase(sel);
  }
  void hold(const std::string& sel) {
    std::lock_guard lock(mutex_);
    held_sel_[sel] = true;
  }
  // Answers every held call with `value`.
  void release(const ipc::Value& value) {
    std::vector<ipc::Responder> held;
    {
      std::lock_guard lock(mutex_);
      // The responders are taken out under the lock and answered after it, so a call that arrives
      // meanwhile can enter call() without waiting. The selectors stay held: later calls to them
      // are kept again until the next release().
      held.swap(held_);
    }
    for (auto& r : held) r.send(value);
  }

  void accepted(const std::shared_ptr<ipc::Connection>&) override {
    std::lock_guard lock(mutex_);
    ++accepted_;
  }
  void call(const std::shared_ptr<ipc::Connection>&, ipc::Call call,
            ipc::Responder responder) override {
    std::unique_lock lock(mutex_);
    // Noted before the answer goes out, and for held calls too. A test woken by waitForCalls()
    // therefore knows that the call came, not that it was answered.
    calls_.push_back(call);
    changed_.notify_all();
    if (held_sel_.count(call.sel)) {
      held_.push_back(responder);
      return;
    }
    auto it = answers_.find(call.sel);
    // Copied while the lock is held, since script() may replace the entry once it is let go.
    // Sending happens outside the lock.
    ipc::Value value = it == answers_.end() ? ipc::Value{} : it->second;
    lock.unlock();
    responder.send(value);
  }

  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<ipc::Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // True once `count` calls have come, within 10 s.
  bool waitForCalls(std::size_t count) {
    // Counts all calls since the daemon was made, not since the last wait, so a second wait needs
    // the running total. False means the time ran out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return calls_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ipc::Value> answers_;
  std::map<std::string, bool> held_sel_;
  std::vector<ipc::Responder> held_;
  std::vector<ipc::Call> calls_;
  int accepted_ = 0;
};

}  // namespace zyvra::testing
