// Calls and replies between the server and the client on a real socket in a temporary folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support.hpp"
#include "zyvra/ipc/client.hpp"

namespace zyvra::ipc {
namespace {

using testing::RawSocket;
using testing::RecordingHandler;
using testing::TempDir;

// Gives each test its own server, in a fresh temporary folder, with a handler that records what
// reaches it. Client and server run in one process, so both have the same uid and the peer check
// passes without a list.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.socket_path = socket_path();
    options.allowed_uids_path = dir.path() / "allowed-uids";
    // Without this the server would look for a socket handed over by systemd before using the path
    // above.
    options.use_activation = false;
    auto started = Server::start(options, handler);
    ASSERT_TRUE(started) << started.error().text;
    server = std::move(*started);
  }

  // The server itself has to create the "run" folder.
  std::filesystem::path socket_path() const { return dir.path() / "run" / "helper.sock"; }

  // Returns null after a failed connect, which is already reported here, so callers test the
  // pointer before using it.
  std::unique_ptr<Client> connect(std::chrono::milliseconds call_limit = std::chrono::seconds(10),
                                  std::function<void()> invalidated = {}) {
    ClientOptions options;
    options.socket_path = socket_path();
    options.server_uid = ::geteuid();
    options.call_limit = call_limit;
    options.invalidated = std::move(invalidated);
    auto client = Client::connect(options);
    EXPECT_TRUE(client) << client.error().text;
    return client ? std::move(*client) : nullptr;
  }

  // Waits until the handler keeps n unanswered calls. Tests use it to be sure that a call made on
  // another thread has reached the server before they go on.
  bool held(std::size_t n) {
    return handler.wait([&] { return handler.held_.size() == n; });
  }

  TempDir dir;
  RecordingHandler handler;
  // Declared last and so destroyed first: the server stops and joins its threads while the handler
  // and the folder still exist.
  std::unique_ptr<Server> server;
};

// Raw frames show what is on the wire, where a client would hide a stray reply. The handler's
// record spans connections, so the second half continues the list that the first half began.
TEST_F(ConnectionTest, CallsArriveInOrderAndThoseWithoutReplyGetNone) {
  RawSocket raw(socket_path());
  ASSERT_TRUE(raw.connected());
  raw.write_call({1, "record", {std::string("a")}, false});
  raw.write_call({2, "record", {std::string("b")}, false});
  raw.write_call({3, "record", {std::string("c")}, false});
  raw.write_call({4, "log", {}, true});
  // Had any of the first three been answered, its reply would come first.
  auto reply = raw.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Reply{4, Value{std::string("a,b,c")}}));

  auto client = connect();
  ASSERT_TRUE(client);
  for (const char* text : {"d", "e"}) ASSERT_TRUE(client->send("record", {std::string(text)}));
  EXPECT_EQ(client->call("log", {}), Value{std::string("a,b,c,d,e")});
}

// Replies must be matched by id and not by order: the second call is answered while the first
// still waits.
TEST_F(ConnectionTest, LateReplyIsOvertakenByQuickOneAndStillPaired) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto slow =
      std::async(std::launch::async, [&] { return client->call("hold", {std::string("slow")}); });
  ASSERT_TRUE(held(1));
  // "release" answers itself first, then the held call.
  EXPECT_EQ(client->call("release", {}), Value{std::string("quick")});
  EXPECT_EQ(slow.get(), Value{std::string("slow")});
}

TEST_F(ConnectionTest, RepliesMayComeFromAnyThread) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto pending = std::async(std::launch::async, [&] { return client->call("hold", {}); });
  ASSERT_TRUE(held(1));
  // The copy outlives the handler's call() and is used on a thread that belongs to neither the
  // server nor the client.
  Responder responder = handler.held_[0].second;
  std::thread([responder] { EXPECT_TRUE(responder.send(Value{true})); }).join();
  EXPECT_EQ(pending.get(), Value{true});
}

// Reading reply 2 right after reply 1 shows that the second answer to id 1 never reached the wire.
TEST_F(ConnectionTest, EachIdIsAnsweredOnce) {
  RawSocket raw(socket_path());
  raw.write_call({1, "twice", {}, true});
  raw.write_call({2, "echo", {std::string("next")}, true});
  EXPECT_EQ(raw.read_reply(), (Reply{1, Value{true}}));
  EXPECT_EQ(raw.read_reply(), (Reply{2, Value{std::string("next")}}));
  EXPECT_TRUE(handler.wait([&] { return handler.sent_twice_ == 1; }));

  // An id that does not rise could be answered twice: it ends the connection unanswered.
  raw.write_call({2, "echo", {std::string("again")}, true});
  EXPECT_TRUE(raw.closed_by_peer());
}

// The held Responder keeps the Connection object alive after the client has gone, so a late send
// finds it invalid and returns false.
TEST_F(ConnectionTest, EndOfStreamIsTheServersInvalidation) {
  {
    RawSocket raw(socket_path());
    raw.write_call({1, "hold", {}, true});
    ASSERT_TRUE(held(1));
    // Checked while the socket is open, so the count of 1 below can only come from closing it.
    EXPECT_TRUE(handler.wait([&] { return handler.invalidated_ == 0; }));
  }
  ASSERT_TRUE(handler.wait([&] { return handler.invalidated_ == 1; }));
  EXPECT_FALSE(handler.last_->valid());
  // A reply after invalidation goes nowhere and harms nothing.
  EXPECT_FALSE(handler.held_[0].second.send(Value{true}));
}

TEST_F(ConnectionTest, BadFramesEndTheConnection) {
  auto header = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  struct Case {
    std::string name;
    std::string bytes;
    // Needed for the short frames: with the stream open the server would wait for the rest, here
    // 92 of 100 bytes, until its frame limit.
    bool end_writing;  // the client ends its side after the bytes
  };
  // The lengths match the bytes where the body itself is the fault: "abc" has 3 and {"id":1} has
  // 8.
  const Case cases[] = {
      {"not JSON", header(3) + "abc", false},
      {"a call of the wrong shape", header(8) + R"({"id":1})", false},
      {"a length over the limit", header(kMaxFrameBody + 1), false},
      {"a frame cut short", header(100) + "{\"id\":1,", true},
      {"a length with no body", header(100), true},
  };
  int ended = 0;
  for (const auto& c : cases) {
    RawSocket raw(socket_path());
    ASSERT_TRUE(raw.connected());
    raw.write(c.bytes);
    if (c.end_writing) raw.end_writing();
    EXPECT_TRUE(raw.closed_by_peer()) << c.name;
    ++ended;
    // The count grows by one per case, so each connection is seen to end before the next begins.
    EXPECT_TRUE(handler.wait([&] { return handler.invalidated_ == ended; })) << c.name;
  }
  // None of the cases may get as far as the handler's call().
  EXPECT_TRUE(handler.wait([&] { return handler.calls_ == 0; }));
  // The server goes on serving.
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->call("echo", {std::string("still")}), Value{std::string("still")});
}

TEST_F(ConnectionTest, EndOfStreamFailsThePendingCall) {
  std::promise<void> told;
  // The 30-second limit is far off, so the pending call has to fail because the stream ended and
  // not because its time ran out.
  auto client = connect(std::chrono::seconds(30), [&] { told.set_value(); });
  ASSERT_TRUE(client);
  auto pending = std::async(std::launch::async, [&] { return client->call("hold", {}); });
  ASSERT_TRUE(held(1));
  handler.last_->invalidate();

  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Closed) << result.error().text;
  EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(client->valid());
  // A call made after the end must fail with Closed as well.
  auto after = client->call("echo", {std::string("x")});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::Closed);
}

TEST_F(ConnectionTest, ClientMayBeDroppedInItsOwnInvalidationCallback) {
  // As an owner does that forgets its connection once it ends. The callback's state is shared,
  // so the test may end while the callback returns.
  struct Owner {
    std::mutex mutex;
    std::unique_ptr<Client> client;
    std::promise<void> dropped;
  };
  // The callback holds a share of the owner, and the owner holds the client. Resetting the client
  // inside the callback undoes that circle.
  auto owner = std::make_shared<Owner>();
  auto dropped = owner->dropped.get_future();
  auto connected = connect(std::chrono::seconds(10), [owner] {
    {
      std::lock_guard lock(owner->mutex);
      owner->client.reset();
    }
    owner->dropped.set_value();
  });
  ASSERT_TRUE(connected);
  {
    // The callback may run on another thread and takes the same lock, so the client is either
    // fully stored or not there yet.
    std::lock_guard lock(owner->mutex);
    owner->client = std::move(connected);
  }
  // accepted() runs on a server thread and may come after connect() has returned; last_ is used
  // only once the count shows it.
  ASSERT_TRUE(handler.wait([&] { return handler.accepted_ == 1; }));
  // Ended by the server while no call is in flight: the client is not in use on another thread.
  handler.last_->invalidate();
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// After the time-out the server still holds the call, and "release" makes it send that reply. The
// client then gets a reply whose id nobody waits for, and must neither give it to the next call
// nor end the connection.
TEST_F(ConnectionTest, CallPastItsLimitTimesOutAndItsLateReplyIsDropped) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto late = client->call("hold", {std::string("late")}, std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::TimedOut);
  // The held reply goes out after "quick"; the next call still gets its own.
  EXPECT_EQ(client->call("release", {}), Value{std::string("quick")});
  EXPECT_EQ(client->call("echo", {std::string("own")}), Value{std::string("own")});
}

// The client checks the server too: a listener under another uid is refused even though the
// connect itself works. For a missing socket the error text must name the path.
TEST_F(ConnectionTest, ClientRefusesAServerOfAnotherUidAndAMissingSocket) {
  ClientOptions options;
  options.socket_path = socket_path();
  options.server_uid = ::geteuid() + 1;
  auto wrong = Client::connect(options);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::PeerRefused);

  options.socket_path = dir.path() / "none.sock";
  options.server_uid = ::geteuid();
  auto missing = Client::connect(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::System);
  EXPECT_NE(missing.error().text.find("none.sock"), std::string::npos);
}

TEST_F(ConnectionTest, OneUidHoldsAtMostItsShareOfConnections) {
  constexpr std::size_t kConnections = 3000;
  // The fixture leaves this option at its default, so a default object tells the server's limit.
  const std::size_t limit = ServerOptions{}.connections_per_uid;
  // Room for the client ends of every connection, in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The 256 extra descriptors leave room for the server's ends and the files the process already
  // has open.
  if (files.rlim_max < kConnections + 256) GTEST_SKIP() << "too few descriptors allowed here";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  std::vector<std::unique_ptr<RawSocket>> sockets;
  for (std::size_t i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_unique<RawSocket>(socket_path()));
    ASSERT_TRUE(sockets.back()->connected()) << i;
  }
  // Each connection adds to one of the two counts, so their sum tells when the acceptor has dealt
  // with the last one.
  ASSERT_TRUE(handler.wait(
      [&] { return handler.accepted_ + handler.too_many_ == static_cast<int>(kConnections); }));
  EXPECT_EQ(handler.accepted_, static_cast<int>(limit));
  // The first ones are served; every later one was closed before any frame.
  for (std::size_t i = 0; i < kConnections; ++i) {
    // The sockets connect one after another and a single thread accepts them in that order, so the
    // served ones are those with index below the limit.
    if (i < limit) {
      sockets[i]->write_call({1, "echo", {std::string("served")}, true});
      const auto reply = sockets[i]->read_reply();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->value, Value{std::string("served")}) << i;
    } else {
      ASSERT_TRUE(sockets[i]->closed_by_peer()) << i;
    }
  }
  // A place that frees up is taken by the next connection.
  sockets.front().reset();
  // The server marks a connection invalid before it calls invalidated(), so once this count moves
  // the place is free and the next connect can't be refused by chance.
  ASSERT_TRUE(handler.wait([&] { return handler.invalidated_ == 1; }));
  RawSocket next(socket_path());
  next.write_call({1, "echo", {std::string("next")}, true});
  const auto reply = next.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Value{std::string("next")});
}

// stop() runs while a call is unanswered: the client must see the stream end at once rather than
// wait out its limit. The socket file goes too, because this server created it.
TEST_F(ConnectionTest, StopEndsConnectionsAndTheirCalls) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto pending = std::async(std::launch::async, [&] { return client->call("hold", {}); });
  ASSERT_TRUE(held(1));
  server->stop();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Closed);
  EXPECT_TRUE(handler.wait([&] { return handler.invalidated_ == 1; }));
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

}  // namespace
}  // namespace zyvra::ipc
