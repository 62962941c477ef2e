/*
 * Connects an app delegate to a scripted UI over an in-process pair of channel ends. The fixture
 * gives the host end to the delegate at launch and the other end to the UI client, which records
 * statuses and replies in one ordered list. Both ends deliver on the main queue, so calls,
 * statuses and replies move only while the test drains it. The fixture also picks the channel
 * handlers' records out of the delegate's log.
 */
#pragma once

#include <MethodChannel/method_channel.hpp>
#include <set>

#include "app_delegate_test_support.hpp"

namespace zyvra::runner::testing {

using method_channel::List;
using method_channel::Map;
using method_channel::MethodError;
using method_channel::MethodReply;
using method_channel::NotImplemented;
using method_channel::Value;

// Posts every block and never runs one inline, so even a call made on the main queue is answered
// only at a later drain.
inline method_channel::Loop mainLoop() {
  return [](std::function<void()> block) { dispatch::mainQueue()->async(std::move(block)); };
}

// The UI library's end, driven by the test: it answers "updateVPNStatus" as the UI does and
// notes, in order, each status it hears and each reply it gets.
class UiClient {
 public:
  explicit UiClient(std::shared_ptr<method_channel::MethodChannel> end) : end_(std::move(end)) {
    end_->setMethodCallHandler(
        [this](const method_channel::MethodCall& call, method_channel::MethodResult result) {
          std::lock_guard lock(mutex_);
          // A status without an integer argument is answered as not implemented and leaves no
          // event, so it shows up as a missing entry.
          if (call.method == "updateVPNStatus" && call.arguments.asInt()) {
            events_.push_back("status " + std::to_string(*call.arguments.asInt()));
            result.success();
          } else {
            result.notImplemented();
          }
        });
  }

  // Sends a call; its reply is noted when it arrives.
  void send(const std::string& method, Value arguments = {}) {
    end_->invokeMethod(method, std::move(arguments), [this, method](MethodReply reply) {
      std::lock_guard lock(mutex_);
      // Sticky: one reply off the main queue keeps the flag set, and clearEvents() does not reset
      // it.
      offLoop_ = offLoop_ || !dispatch::mainQueue()->isCurrent();
      // The event and the reply are stored under one lock, so whoever sees the new reply count
      // also finds the event in the list.
      events_.push_back("reply " + method);
      replies_.emplace_back(method, std::move(reply));
    });
  }
  // Sends a call and runs the main queue until its reply is there.
  MethodReply call(const std::string& method, Value arguments = {}) {
    // Counted before sending, so that the stored reply of an earlier call to the same method is
    // not taken for this one.
    const std::size_t before = replyCount(method);
    send(method, std::move(arguments));
    if (!dispatch::mainQueue()->drainUntil([&] { return replyCount(method) > before; },
                                           std::chrono::seconds(10))) {
      // Records a failure without ending the test; the caller goes on with an error reply, which
      // will not match an expected value.
      ADD_FAILURE() << "no reply to " << method;
      return MethodError{"test", "no reply", {}};
    }
    return lastReply(method);
  }

  std::size_t replyCount(const std::string& method) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, reply] : replies_) n += name == method ? 1 : 0;
    return n;
  }
  MethodReply lastReply(const std::string& method) const {
    std::lock_guard lock(mutex_);
    // Searched from the newest back, because replies to repeated calls of one method are all kept.
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
      if (it->first == method) return it->second;
    }
    return MethodError{"test", "no reply", {}};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Clears the events only. The replies stay, so replyCount() keeps growing across a clear.
  void clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // True when a reply ever arrived off the UI's loop.
  bool repliedOffLoop() const {
    std::lock_guard lock(mutex_);
    return offLoop_;
  }

 private:
  std::shared_ptr<method_channel::MethodChannel> end_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, MethodReply>> replies_;
  bool offLoop_ = false;
};

// One line of the log, with routines whose names hold colons
// ("startConnect(withArguments:result:)").
struct ChannelRecord {
  std::string level;
  std::string routine;
  std::string message;
  friend bool operator==(const ChannelRecord&, const ChannelRecord&) = default;
};

// Lets GoogleTest print a record readably when a comparison fails.
inline std::ostream& operator<<(std::ostream& out, const ChannelRecord& r) {
  return out << r.level << " " << r.routine << " " << r.message;
}

inline MethodReply failure(std::string code, std::string message, std::string details) {
  return MethodError{std::move(code), std::move(message), Value(std::move(details))};
}

// A launched delegate whose channel the UI client drives.
class ChannelTest : public AppDelegateTest {
 protected:
  AppDelegateParts channelParts() {
    auto withChannel = parts();
    withChannel.methodChannel = hostEnd_;
    // Copied here, so a change to queries_ after launch does not reach the delegate.
    withChannel.queries = queries_;
    return withChannel;
  }
  std::shared_ptr<AppDelegate> launchWithChannel() {
    auto delegate = launch(channelParts());
    dispatch::mainQueue()->drain();  // the deferred start-up
    return delegate;
  }
  // The records the channel's handlers wrote; the logger prints a routine as "name()".
  std::vector<ChannelRecord> channelRecords() const {
    // The parentheses stay outside the group, so a routine logged as "getDeviceID()" is compared
    // as "getDeviceID", unlike in records(), which keeps them.
    static const std::regex kLine(R"(^\S+ ([A-Z]+) AppDelegate\.(\S+)\(\):\d+ \S+ (.*)$)");
    // The delegate logs other routines in the same form; this set keeps lines such as those of
    // "systemDidWake()" out. A new handler has to be added here, or its records go unseen.
    static const std::set<std::string> kHandlers = {"uiChannelOnReady",
                                                    "getDeviceID",
                                                    "getDeviceName",
                                                    "getDeviceOs",
                                                    "getConfigDirPath",
                                                    "getProxyHost",
                                                    "startConnect",
                                                    "updateConnect",
                                                    "closeConnect",
                                                    "getConnectResult",
                                                    "getNetworkInterface",
                                                    "networkInterfaceList",
                                                    "prepareDiagnosticReports",
                                                    "onLanguageChanged"};
    std::vector<ChannelRecord> all;
    for (const auto& line : lines()) {
      std::smatch match;
      if (std::regex_match(line, match, kLine) && kHandlers.contains(match[2])) {
        all.push_back({match[1], match[2], match[3]});
      }
    }
    return all;
  }
  std::vector<std::string> channelMessages() const {
    std::vector<std::string> all;
    for (const auto& record : channelRecords()) all.push_back(record.message);
    return all;
  }
  bool hasChannelRecord(const ChannelRecord& wanted) const {
    for (const auto& record : channelRecords()) {
      if (record == wanted) return true;
    }
    return false;
  }

  // The first end is the UI's and the second the host's. Members are initialised in order of
  // declaration, so the pair must stay above hostEnd_ and ui_, which read it.
  std::pair<std::shared_ptr<method_channel::MethodChannel>,
            std::shared_ptr<method_channel::MethodChannel>>
      ends_ = method_channel::MethodChannel::makePair(std::string(AppDelegate::methodChannelName),
                                                      mainLoop(), mainLoop());
  std::shared_ptr<method_channel::MethodChannel> hostEnd_ = ends_.second;
  UiClient ui_{ends_.first};
  // Fixed answers for the device queries, so replies can be compared literally. configDir gets no
  // answer here, and a test that asks for the folder sets its own before launching.
  ChannelQueries queries_ = [] {
    ChannelQueries queries;
    queries.deviceID = [] { return std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"); };
    queries.deviceName = [] { return std::string("ThinkPad X1"); };
    queries.deviceOs = [] { return std::string("12"); };
    queries.prepareDiagnosticReports = [] {};
    queries.proxy.interfaces = [] { return std::vector<InterfaceRecord>{}; };
    return queries;
  }();
};

}  // namespace zyvra::runner::testing
