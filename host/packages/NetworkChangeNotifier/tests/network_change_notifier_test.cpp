/*
 * Drives NetworkChangeNotifier through a fake path monitor, a settable clock and made-up address
 * lookups, so that each path update and its timestamp are under the test's control. A path sent to
 * the monitor becomes an interface, is weighed against the current one by the update strategy and
 * the optional delegate, and may then reach the callback on the handler queue. Because this
 * happens on queues, the tests settle the monitor and then the handler queue before they compare
 * results. The last two tests cover lifetime: the notifier must go away when its owner drops it,
 * even in the middle of a delivery.
 */
#include "NetworkChangeNotifier/network_change_notifier.hpp"

#include <gtest/gtest.h>

#include <Dispatch/serial_queue.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "dispatch_test_support.hpp"
#include "fake_path_monitor.hpp"

namespace zyvra::network_change_notifier {
namespace {

using dispatch::testing::eventually;
using network_kit::NWInterface;
using network_kit::NWPath;
using network_kit::testing::FakePathMonitor;
using PathType = NWInterface::InterfaceType;
using IPEndpoint = NetworkInterface::IPEndpoint;
using Strategy = NetworkChangeNotifier::UpdateStrategy;
using namespace std::chrono_literals;

// The clock of the interfaces' timestamps, set by the test.
struct TestClock {
  // Atomic because the test thread writes it while a lookup may read it from another thread.
  std::atomic<double> seconds{1000};
};

NetworkInterface::Lookups lookupsWith(std::shared_ptr<TestClock> clock) {
  return {[](const std::optional<std::string>& name) -> std::optional<IPEndpoint> {
            return IPEndpoint{"10.0.0." + name->substr(2), std::nullopt};
          },
          [](const std::optional<std::string>&) -> std::optional<IPEndpoint> { return {}; },
          [clock] { return clock->seconds.load(); }};
}

NWPath wifi(const std::string& name) {
  return {NWPath::Status::satisfied, {{name, PathType::wifi, 2}}, {PathType::wifi}};
}
NWPath wired(const std::string& name) {
  return {
      NWPath::Status::satisfied, {{name, PathType::wiredEthernet, 3}}, {PathType::wiredEthernet}};
}
// Still lists en0, so a test using it shows that the unsatisfied status alone is enough to leave
// no current interface.
NWPath down() { return {NWPath::Status::unsatisfied, {{"en0", PathType::wifi, 2}}, {}}; }

using Name = std::optional<std::string>;

// Gives the same answer to every question and keeps the names it was asked about as (new, current)
// pairs, with nullopt standing for no interface. The mutex is needed because the questions may
// come from another thread than the one calling asked().
class RecordingDelegate : public NetworkChangeNotifierDelegate {
 public:
  explicit RecordingDelegate(bool answer) : answer_(answer) {}
  bool shouldNotify(const std::optional<NetworkInterface>& newInterface,
                    const std::optional<NetworkInterface>& currentInterface) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(newInterface ? Name(newInterface->bsdName) : std::nullopt,
                        currentInterface ? Name(currentInterface->bsdName) : std::nullopt);
    return answer_;
  }
  // Returns a copy made under the lock, so the caller can compare it while further questions
  // arrive.
  std::vector<std::pair<Name, Name>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const bool answer_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Name, Name>> asked_;
};

// What the callbacks received: which callback ('A' or 'B') and the interface's name.
class Calls {
 public:
  // The returned callback captures this, so the Calls object must outlive each delivery; the table
  // test settles the handler queue before its Calls goes out of scope. The letter tells apart the
  // callbacks of two start calls.
  NetworkChangeNotifier::ChangeHandler handler(char which, std::shared_ptr<dispatch::Queue> queue) {
    return [this, which, queue](const std::optional<NetworkInterface>& interface) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(which, interface ? Name(interface->bsdName) : std::nullopt);
      // Once false it stays false, so a single delivery off the handler queue is remembered
      // however many correct ones follow.
      onHandlerQueue_ = onHandlerQueue_ && queue->isCurrent();
    };
  }
  std::vector<std::pair<char, Name>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool onHandlerQueue() const {
    std::lock_guard lock(mutex_);
    return onHandlerQueue_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<char, Name>> calls_;
  // Starts true so that cases expecting no calls at all also pass the queue check.
  bool onHandlerQueue_ = true;
};

// One step of a scenario. Send carries data, while the empty structs below only mark which
// notifier method to call.
struct Send {
  NWPath path;
  double at;  // the clock when the path is turned into an interface
};
struct StartA {};
struct StartB {};
struct Stop {};
using Step = std::variant<Send, StartA, StartB, Stop>;

// Submits an empty task and waits up to five seconds for it. On a serial queue that task runs
// after everything submitted earlier, so true means the earlier deliveries have finished.
bool settle(const std::shared_ptr<dispatch::Queue>& queue) {
  return queue->submit([] {}).wait_for(5s) == std::future_status::ready;
}

TEST(NetworkChangeNotifierTest, DecidesWhichChangesReachTheCallback) {
  struct Case {
    const char* name;
    Strategy strategy;
    // Without a value no delegate is installed, which differs from a delegate that answers true:
    // then there is nothing to ask or record.
    std::optional<bool> delegateAnswer;
    std::vector<Step> steps;
    std::vector<std::pair<char, Name>> calls;
    Name current;
    std::vector<std::pair<Name, Name>> asked = {};  // by the delegate: (new, current)
  };
  // Delays the examination by 100 ms, with no expiration and without ignoring the first update.
  const auto debounced = Strategy{repeat_timer::Interval::milliseconds(100), {}, false};
  // Many scenarios send en0 before StartA: this sets the current interface without a call, so the
  // next step is compared with en0. In the expiration cases the age is measured between
  // neighbouring updates: with a 60 s limit, updates at 1000, 1040 and 1080 are each 40 s apart
  // and cause no call, although the last is 80 s after the first. A gap of 61 s makes the same
  // interface count as new.
  Case cases[] = {
      {"no callback: current follows, nothing is called, not even after start",
       {},
       {},
       {Send{wifi("en0"), 1000}, Send{wired("en1"), 1001}, Send{wifi("en2"), 1002}, StartA{}},
       {},
       "en2"},
      {"default strategy: a change is called once, a repeat not at all",
       {},
       {},
       {Send{wifi("en0"), 1000}, StartA{}, Send{wired("en1"), 1001}, Send{wired("en1"), 1002}},
       {{'A', "en1"}},
       "en1"},
      {"ignoreFirstUpdate: the first change is swallowed but becomes current",
       {{}, {}, true},
       {},
       {StartA{}, Send{wifi("en0"), 1000}, Send{wired("en1"), 1001}},
       {{'A', "en1"}},
       "en1"},
      {"expiration 60 s: the same interface 61 s later is new again",
       {{}, 60.0, false},
       {},
       {Send{wifi("en0"), 1000}, StartA{}, Send{wifi("en0"), 1061}},
       {{'A', "en0"}},
       "en0"},
      {"expiration 60 s: 30 s later it is not",
       {{}, 60.0, false},
       {},
       {Send{wifi("en0"), 1000}, StartA{}, Send{wifi("en0"), 1030}},
       {},
       "en0"},
      {"expiration counts from the last update examined, not the last call",
       {{}, 60.0, false},
       {},
       {Send{wifi("en0"), 1000}, StartA{}, Send{wifi("en0"), 1040}, Send{wifi("en0"), 1080}},
       {},
       "en0"},
      {"a delegate answering false suppresses everything, the network going down too",
       {},
       false,
       {Send{wifi("en0"), 1000}, StartA{}, Send{wired("en1"), 1001}, Send{down(), 1002}},
       {},
       std::nullopt,
       {{"en1", "en0"}, {std::nullopt, "en1"}}},
      {"the network down twice: called once with nothing",
       {},
       {},
       {Send{wifi("en0"), 1000}, StartA{}, Send{down(), 1001}, Send{down(), 1002}},
       {{'A', std::nullopt}},
       std::nullopt},
      {"start twice: only the second callback is called",
       {},
       {},
       {Send{wifi("en0"), 1000}, StartA{}, StartB{}, Send{wired("en1"), 1001}},
       {{'B', "en1"}},
       "en1"},
      {"stop: no callback, current follows",
       {},
       {},
       {Send{wifi("en0"), 1000}, StartA{}, Stop{}, Send{wired("en1"), 1001}},
       {},
       "en1"},
      {"a debounced burst is examined once, against the interface current before it",
       debounced,
       true,
       {Send{wifi("en0"), 1000}, StartA{}, Send{wired("en1"), 1001}, Send{wifi("en2"), 1002},
        Send{wired("en3"), 1003}},
       {{'A', "en3"}},
       "en3",
       {{"en3", "en0"}}},
  };
  // Each case gets its own queue, monitor, clock and notifier, so no current interface or pending
  // delivery carries over to the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handlerQueue = dispatch::SerialQueue::make("test.handler");
    auto monitor = std::make_shared<FakePathMonitor>();
    auto clock = std::make_shared<TestClock>();
    auto notifier =
        NetworkChangeNotifier::make(handlerQueue, c.strategy, {monitor, lookupsWith(clock)});
    std::shared_ptr<RecordingDelegate> delegate;
    if (c.delegateAnswer) {
      delegate = std::make_shared<RecordingDelegate>(*c.delegateAnswer);
      notifier->setDelegate(delegate);
    }
    Calls calls;
    for (const auto& step : c.steps) {
      if (auto* send = std::get_if<Send>(&step)) {
        // The clock is set before the path is sent, because the timestamp is read when the path is
        // turned into an interface.
        clock->seconds = send->at;
        monitor->send(send->path);
        // Waiting here keeps the next step from moving the clock or changing the callback while
        // this path is still being handled.
        ASSERT_TRUE(monitor->settle());
      } else if (std::holds_alternative<StartA>(step)) {
        notifier->start(calls.handler('A', handlerQueue));
      } else if (std::holds_alternative<StartB>(step)) {
        notifier->start(calls.handler('B', handlerQueue));
      } else {
        notifier->stop();
      }
    }
    if (c.strategy.debouncerDelay) {
      // The debounced delivery comes from a timer, so settling the monitor is not enough. This
      // waits for the expected number of calls, and the pause after it is three times the debounce
      // delay.
      ASSERT_TRUE(eventually([&] { return calls.calls().size() >= c.calls.size(); }));
      std::this_thread::sleep_for(300ms);  // room for a second delivery that must not come
    }
    // Needed above all by the cases that expect no call: without it a wrong delivery could still
    // be queued when the lists are compared.
    ASSERT_TRUE(settle(handlerQueue));
    EXPECT_EQ(calls.calls(), c.calls);
    EXPECT_TRUE(calls.onHandlerQueue());
    EXPECT_EQ(notifier->currentBSDName(), c.current);
    // Compared as a whole list, so an extra question to the delegate fails the case as well as a
    // missing one. In the debounced case three sends must lead to one question, en3 against en0.
    if (delegate) {
      EXPECT_EQ(delegate->asked(), c.asked);
    }
  }
}

TEST(NetworkChangeNotifierTest, PathPropertiesFollowTheMonitor) {
  auto monitor = std::make_shared<FakePathMonitor>();
  auto notifier =
      NetworkChangeNotifier::make(dispatch::SerialQueue::make("test.handler"), {},
                                  {monitor, lookupsWith(std::make_shared<TestClock>())});
  // Creating the notifier already starts the monitor; start() is needed only to receive callbacks.
  EXPECT_TRUE(monitor->started());
  EXPECT_EQ(notifier->currentBSDName(), std::nullopt);
  EXPECT_TRUE(notifier->availableInterfaces().empty());

  NWInterface tunnel{"utun3", PathType::other, 9};
  NWInterface wifiLink{"en0", PathType::wifi, 2};
  NWInterface wiredLink{"en1", PathType::wiredEthernet, 3};
  // Three links are available but only two types are in use. Wi-Fi therefore drops out of
  // usesInterfaces, and the current interface is en1 because the tunnel, though listed first and
  // in use, has type other.
  monitor->send({NWPath::Status::satisfied,
                 {tunnel, wifiLink, wiredLink},
                 {PathType::other, PathType::wiredEthernet}});
  ASSERT_TRUE(monitor->settle());
  EXPECT_EQ(notifier->availableInterfaces(),
            (std::vector<NWInterface>{tunnel, wifiLink, wiredLink}));
  EXPECT_EQ(notifier->usesInterfaces(), (std::vector<NWInterface>{tunnel, wiredLink}));
  EXPECT_EQ(notifier->currentBSDName(), "en1");

  // An unsatisfied path hides its links from availableInterfaces, while currentPath still returns
  // the path as it was sent, with its one link.
  monitor->send({NWPath::Status::unsatisfied, {wifiLink}, {}});
  ASSERT_TRUE(monitor->settle());
  EXPECT_TRUE(notifier->availableInterfaces().empty());
  EXPECT_EQ(notifier->currentPath().availableInterfaces.size(), 1u);
  EXPECT_EQ(notifier->currentBSDName(), std::nullopt);

  NetworkInterface chosen;
  chosen.bsdName = "en7";
  // Sets the current interface directly, with no path from the monitor; it replaces the empty
  // value left by the unsatisfied path.
  notifier->setCurrentInterface(chosen);
  EXPECT_EQ(notifier->currentBSDName(), "en7");
  // A null handler queue is refused at creation, since there would be nowhere to deliver the
  // callbacks.
  EXPECT_THROW(NetworkChangeNotifier::make(nullptr, {}, {std::make_shared<FakePathMonitor>()}),
               std::invalid_argument);
  EXPECT_EQ(version, "0.3.3");
}

TEST(NetworkChangeNotifierTest, GoesWhenDroppedAndStopsItsMonitor) {
  auto monitor = std::make_shared<FakePathMonitor>();
  auto handlerQueue = dispatch::SerialQueue::make("test.handler");
  auto notifier = NetworkChangeNotifier::make(
      handlerQueue, {}, {monitor, lookupsWith(std::make_shared<TestClock>())});
  std::atomic<int> calls{0};
  notifier->start([&](const std::optional<NetworkInterface>&) { ++calls; });
  std::weak_ptr<NetworkChangeNotifier> weak = notifier;
  // Drops the only strong reference the test holds. The checks that follow do not wait, so the
  // notifier must be gone and its monitor ended by the time reset returns.
  notifier.reset();
  EXPECT_TRUE(weak.expired());  // neither the monitor nor the queue keeps it
  EXPECT_TRUE(monitor->ended());
  // A path sent after the end must not reach the old callback; both queues are settled so that a
  // late call would be counted.
  monitor->send(wifi("en0"));
  ASSERT_TRUE(monitor->settle());
  ASSERT_TRUE(settle(handlerQueue));
  EXPECT_EQ(calls.load(), 0);
}

// The client lets go while a debounced delivery runs on the timer's queue, under its lock.
TEST(NetworkChangeNotifierTest, ALastOwnerLettingGoDuringADebouncedDeliveryDoesNotHang) {
  auto monitor = std::make_shared<FakePathMonitor>();
  auto notifier =
      NetworkChangeNotifier::make(dispatch::SerialQueue::make("test.handler"),
                                  Strategy{repeat_timer::Interval::milliseconds(10), {}, false},
                                  {monitor, lookupsWith(std::make_shared<TestClock>())});
  std::weak_ptr<NetworkChangeNotifier> weak = notifier;

  // Holds the last strong reference to the notifier and gives it up from inside the notifier's own
  // question, so that the release happens on the delivering thread.
  struct Dropping : NetworkChangeNotifierDelegate {
    std::mutex mutex;
    std::shared_ptr<NetworkChangeNotifier> owner;
    bool shouldNotify(const std::optional<NetworkInterface>&,
                      const std::optional<NetworkInterface>&) override {
      // Declared before the lock so that it is destroyed after it: the mutex is already released
      // when the reference goes.
      std::shared_ptr<NetworkChangeNotifier> last;
      std::lock_guard lock(mutex);
      last = std::move(owner);
      return false;
    }
  };
  auto delegate = std::make_shared<Dropping>();
  notifier->setDelegate(delegate);
  notifier->start([](const std::optional<NetworkInterface>&) {});
  {
    // After this move the test keeps only the weak pointer, so the delegate decides when the
    // notifier ends. The path is sent afterwards, which makes sure the delivery finds the owner in
    // place.
    std::lock_guard lock(delegate->mutex);
    delegate->owner = std::move(notifier);
  }
  monitor->send(wifi("en0"));
  // Polled, because the release happens only after the 10 ms debounce, on another thread.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace zyvra::network_change_notifier
