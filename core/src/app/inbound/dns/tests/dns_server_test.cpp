/*
 * Exercises a DNS server end to end by starting it on a free loopback port and talking to it with
 * the real dig tool, raw UDP and TCP sockets and forged packets. A helper class runs the server on
 * its own threads, waits until it accepts, and stops and joins it on destruction, so each test
 * owns a private instance. Queries pass through a chain built from a small hosts table, an
 * optional fake-IP pool and a fake upstream, and the source of an answer shows in its address.
 * Later tests replace or wrap that chain to count calls or to return large answers, and the last
 * one runs the server in child processes to check that addresses persist.
 */
#include "app/inbound/dns/dns_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/dns/dns_core.hpp"
#include "common/process.hpp"
#include "context/workers.hpp"
#include "dns_test_support.hpp"
#include "dravik/profile/cache_store.hpp"

namespace tarvonic::app::inbound::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using tarvonic::dns::Message;

constexpr std::string_view kHosts = "127.0.0.1 localhost\n10.1.1.1 two.example\n";

// A port free for both TCP and UDP on IPv4 loopback, as the server takes both.
std::uint16_t free_port() {
  // Port 0 lets the system pick a free TCP port, and the same number is then tried for UDP while
  // the acceptor still holds it. A UDP clash starts the next round with a new port. After 50
  // failed rounds the result is 0, which callers check for.
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket u(io);
    u.open(udp::v4());
    u.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    // Both sockets close on return, so the server can bind the port. Nothing reserves it in
    // between, so another process could still take it first.
    if (!ec) return port;
  }
  return 0;
}

// Asks once and waits two seconds, so a dropped query shows as a failed comparison instead of
// being hidden by a retry. The exit status is not looked at; if dig cannot start, the error text
// is returned and matches no expected answer.
std::string dig(std::uint16_t port, std::vector<std::string> args) {
  std::vector<std::string> argv = {"dig",     "@127.0.0.1", "-p", std::to_string(port),
                                   "+time=2", "+tries=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = common::run_process(argv, 10s);
  return r ? r->output : "dig could not start: " + r.error().text();
}

// The local server on its own runtime: one context run by two threads, or, with `workers`, a
// ring of that many contexts of one thread each, as the command's runtime has.
class Server {
 public:
  // The port is chosen before the body runs, since the coroutine builds its listen address from
  // it. The server is spawned on the first context, and nothing of it runs until the threads below
  // call run().
  explicit Server(std::shared_ptr<app::dns::DnsHandle> chain, int workers = 0) : port(free_port()) {
    if (workers > 0) ring_ = std::make_unique<WorkerContexts>(workers);
    asio::io_context& first = ring_ ? (*ring_)[0] : io_;
    asio::co_spawn(
        first,
        [this, chain]() -> asio::awaitable<void> {
          auto r = co_await DnsServer::run("127.0.0.1:" + std::to_string(port), chain);
          // Reached only when the server gives up by itself. Tests therefore check at their end
          // that this flag is still false, to show that no input brought the listeners down. It is
          // atomic because a server thread writes it and the test thread reads it.
          ended = true;
          (void)r;
        },
        asio::detached);
    if (ring_) {
      for (std::size_t i = 0; i < ring_->size(); ++i) {
        threads_.emplace_back([this, i] { (*ring_)[i].run(); });
      }
    } else {
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Ready once the TCP side accepts; the UDP side is bound just after it.
    for (int i = 0; i < 200; ++i) {
      asio::io_context probe_io;
      tcp::socket probe(probe_io);
      boost::system::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  ~Server() {
    // The contexts must be stopped before the joins, because a server waiting for clients never
    // runs out of work and run() would not return. Joining here, in the destructor body, also
    // ensures that no thread still uses the contexts when the members are destroyed.
    io_.stop();
    if (ring_) ring_->stop();
    for (auto& t : threads_) t.join();
  }

  // Keeps the one worker busy for `d`, so that datagrams sent meanwhile queue up for it.
  void stall_worker(std::chrono::milliseconds d) {
    // Needs a server built with at least one worker, as ring_ is null otherwise. Only the first
    // context sleeps, so the whole server is held up only when the ring has exactly one.
    asio::post((*ring_)[0], [d] { std::this_thread::sleep_for(d); });
  }

  std::uint16_t port;
  std::atomic<bool> ended{false};

 private:
  asio::io_context io_;
  // Null when the server runs on io_ with two threads; when it is set, io_ has no thread and stays
  // idle.
  std::unique_ptr<WorkerContexts> ring_;
  std::vector<std::thread> threads_;
};

std::shared_ptr<app::dns::DnsHandle> chain(bool fake_ip,
                                           std::shared_ptr<tarvonic::testing::FakeUpstream> up,
                                           bool persistent = false) {
  std::shared_ptr<fakeip::SharedFakeIpPool> pool;
  if (fake_ip) {
    pool = std::make_shared<fakeip::SharedFakeIpPool>(
        fakeip::FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net("198.18.0.0/16"), persistent)
            .value());
  }
  return app::dns::DnsCore::create(
      tarvonic::dns::ResolverHolder(up),
      std::make_shared<app::dns::HostsTable>(app::dns::HostsTable::parse(kHosts)), pool);
}

// Encodes a query with one question and recursion desired. A name that does not parse or a message
// that does not encode ends in value() on an error, so pass valid names only.
std::vector<std::uint8_t> query_wire(std::uint16_t id, std::string_view name,
                                     tarvonic::dns::RecordType type) {
  Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.queries.push_back(
      {tarvonic::dns::Name::from_text(name).value(), type, tarvonic::dns::DnsClass::IN});
  return m.encode().value();
}

// Turns a query into a response by decoding it and setting the response flag. Id and question stay
// as they were and there are no answer records, so the flag is all that sets it apart from a
// query.
std::vector<std::uint8_t> response_wire(std::uint16_t id, std::string_view name) {
  auto m = Message::decode(query_wire(id, name, tarvonic::dns::RecordType::A)).value();
  m.header.response = true;
  return m.encode().value();
}

// Appends the message behind its length, high byte first: 18 bytes become 00 12 and then the
// message. Because it appends, several calls on one buffer build a pipelined stream. The length
// has only 16 bits, so a message must stay below 65536 bytes.
void frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& msg) {
  out.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
}

// Reads one framed answer; nullopt when the server closed the connection (or 3 s passed).
std::optional<Message> read_framed(tcp::socket& s) {
  timeval tv{3, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::uint8_t len[2];
  boost::system::error_code ec;
  asio::read(s, asio::buffer(len), ec);
  if (ec) return std::nullopt;
  // The length arrives high byte first, so 01 2C means a body of 300 bytes. A connection that
  // closes before the full body has come gives nullopt, and so does a body that does not decode;
  // callers cannot tell these cases apart.
  std::vector<std::uint8_t> body((len[0] << 8) | len[1]);
  asio::read(s, asio::buffer(body), ec);
  if (ec) return std::nullopt;
  auto m = Message::decode(body);
  if (!m) return std::nullopt;
  return *m;
}

// One datagram within 3 seconds, decoded; `size` is its length.
std::optional<Message> receive_udp(udp::socket& u, std::size_t& size) {
  timeval tv{3, 0};
  ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::array<std::uint8_t, 4096> buf;
  boost::system::error_code ec;
  // The size is stored before decoding, so the caller learns the datagram's length even if it does
  // not parse. One longer than the 4096-byte buffer would be cut, so test answers must stay below
  // that.
  size = u.receive(asio::buffer(buf), 0, ec);
  if (ec) return std::nullopt;
  auto m = Message::decode(std::span<const std::uint8_t>(buf.data(), size));
  if (!m) return std::nullopt;
  return *m;
}

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

TEST(DnsServerTest, AnswersWithDigOverUdpAndTcp) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  Server server(chain(true, up));
  ASSERT_NE(server.port, 0);

  EXPECT_EQ(dig(server.port, {"+short", "localhost", "A"}), "127.0.0.1\n");
  EXPECT_EQ(dig(server.port, {"+noall", "+answer", "a.example", "A"}),
            "a.example.\t\t1\tIN\tA\t198.18.0.2\n");
  EXPECT_EQ(dig(server.port, {"+short", "+tcp", "b.example", "A"}), "198.18.0.3\n");
  EXPECT_EQ(dig(server.port, {"+short", "a.example", "A"}), "198.18.0.2\n");
  // A name with a fake address gets an empty but successful, authoritative answer for these types,
  // not an error and not the real records from upstream.
  for (const char* type : {"AAAA", "HTTPS", "SVCB"}) {
    auto out = dig(server.port, {"+noall", "+comments", "a.example", type});
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << type << out;
    EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << type << out;
    EXPECT_NE(out.find(" aa "), std::string::npos) << type << out;
  }
  EXPECT_EQ(dig(server.port, {"+short", "a.example", "MX"}), "10 mail.\n");
  // Only the MX query went upstream; the A, AAAA, HTTPS and SVCB queries were all answered
  // locally.
  EXPECT_EQ(up->sent, 1);
  EXPECT_FALSE(server.ended);
}

// Each worker answers on a socket of its own; the fake-IP pool behind them is one.
TEST(DnsServerTest, EveryWorkerAnswersOnTheOnePortFromTheOnePool) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  Server server(chain(true, up), 3);
  ASSERT_NE(server.port, 0);
  EXPECT_EQ(dig(server.port, {"+short", "+tcp", "shared.example", "A"}), "198.18.0.2\n");
  asio::io_context io;
  // Many source ports, so that the system spreads them over every worker's socket.
  for (std::uint16_t id = 1; id <= 24; ++id) {
    udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto name = id % 2 ? "shared.example." : "localhost.";
    u.send_to(asio::buffer(query_wire(id, name, tarvonic::dns::RecordType::A)),
              udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    std::size_t size = 0;
    auto answer = receive_udp(u, size);
    ASSERT_TRUE(answer) << "query " << id << " was not answered";
    EXPECT_EQ(answer->header.id, id);
    ASSERT_EQ(answer->answers.size(), 1u);
    EXPECT_EQ(answer->answers[0].a_addr()->to_string(), id % 2 ? "198.18.0.2" : "127.0.0.1");
  }
  EXPECT_FALSE(server.ended);
}

// Each client sends more queries than one receive batch holds before it reads any answer; every
// query is answered, in the order sent, and a name keeps its address across batches.
TEST(DnsServerTest, BurstsLongerThanABatchAreAnsweredWholeAndInOrder) {
  constexpr int kClients = 2;
  constexpr std::uint16_t kQueries = 48;
  // Zero means one context run by two threads, one means a single one-thread worker, and three
  // means several workers side by side.
  for (int workers : {0, 1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
    Server server(chain(true, up), workers);
    ASSERT_NE(server.port, 0);
    asio::io_context io;
    udp::endpoint target(asio::ip::make_address("127.0.0.1"), server.port);
    // With one worker, the whole burst waits in its socket, so batches come full.
    if (workers == 1) server.stall_worker(200ms);
    std::vector<udp::socket> clients;
    // Every fifth id asks for localhost and the others cycle through seven names per client, so
    // names repeat within a burst: for client 0, ids 1 and 8 both ask for n1.c0.example. and id 5
    // asks for localhost. The client number in the name keeps the two clients' names apart.
    auto name_of = [](int client, std::uint16_t id) {
      return id % 5 == 0
                 ? std::string("localhost.")
                 : "n" + std::to_string(id % 7) + ".c" + std::to_string(client) + ".example.";
    };
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      for (std::uint16_t id = 1; id <= kQueries; ++id) {
        clients.back().send_to(
            asio::buffer(query_wire(id, name_of(c, id), tarvonic::dns::RecordType::A)), target);
      }
    }
    std::map<std::string, std::string> address_of;
    // Order is checked within each client only; nothing is assumed about how the two clients'
    // answers interleave. The second client's answers wait in its socket while the first one's are
    // read.
    for (int c = 0; c < kClients; ++c) {
      for (std::uint16_t id = 1; id <= kQueries; ++id) {
        std::size_t size = 0;
        auto answer = receive_udp(clients[c], size);
        ASSERT_TRUE(answer) << "client " << c << " query " << id << " was not answered";
        ASSERT_EQ(answer->header.id, id) << "client " << c;
        ASSERT_EQ(answer->answers.size(), 1u);
        const std::string name = name_of(c, id);
        EXPECT_EQ(answer->queries.at(0).name.to_text(), name);
        const std::string addr = answer->answers[0].a_addr()->to_string();
        if (name == "localhost.") {
          EXPECT_EQ(addr, "127.0.0.1");
        } else {
          EXPECT_EQ(addr.rfind("198.18.0.", 0), 0u) << addr;
          // emplace keeps the first address seen for a name and leaves it alone on later calls, so
          // the comparison holds every repeat against the first answer.
          auto [it, fresh] = address_of.emplace(name, addr);
          EXPECT_EQ(it->second, addr) << name;
        }
      }
    }
    // Fourteen names, each with an address of its own.
    std::set<std::string> distinct;
    for (const auto& [name, addr] : address_of) distinct.insert(addr);
    // Seven names for each of two clients make 14. Comparing both counts catches a name that was
    // never answered from the pool as well as two names sharing one address.
    EXPECT_EQ(address_of.size(), 14u);
    EXPECT_EQ(distinct.size(), 14u);
    EXPECT_FALSE(server.ended);
  }
}

// After queries one at a time the server stops looking for more behind each one; a burst that
// follows is still answered whole, on one worker and on several.
TEST(DnsServerTest, ABurstAfterSingleQueriesIsAnsweredWhole) {
  for (int workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Server server(chain(true, std::make_shared<tarvonic::testing::FakeUpstream>()), workers);
    ASSERT_NE(server.port, 0);
    asio::io_context io;
    udp::endpoint target(asio::ip::make_address("127.0.0.1"), server.port);
    udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t id = 1;
    for (; id <= 40; ++id) {
      client.send_to(asio::buffer(query_wire(id, "single.example.", tarvonic::dns::RecordType::A)),
                     target);
      std::size_t size = 0;
      auto answer = receive_udp(client, size);
      ASSERT_TRUE(answer) << "query " << id;
      ASSERT_EQ(answer->header.id, id);
    }
    if (workers == 1) server.stall_worker(100ms);
    // The single queries used ids 1 to 40, so the burst runs from 41 to 88 and the loop below
    // expects exactly those, in order. Ids never repeat, so a late answer to an earlier query
    // could not pass for a burst answer.
    const std::uint16_t first = id;
    for (int i = 0; i < 48; ++i, ++id) {
      client.send_to(asio::buffer(query_wire(id, "burst.example.", tarvonic::dns::RecordType::A)),
                     target);
    }
    for (std::uint16_t want = first; want < id; ++want) {
      std::size_t size = 0;
      auto answer = receive_udp(client, size);
      ASSERT_TRUE(answer) << "query " << want << " was not answered";
      EXPECT_EQ(answer->header.id, want);
      ASSERT_EQ(answer->answers.size(), 1u);
    }
  }
}

// Datagrams that get no answer, sent between queries in one burst, cost those queries nothing.
TEST(DnsServerTest, BadDatagramsInsideABurstDoNotLoseTheOthers) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  Server server(chain(true, up), 1);
  asio::io_context io;
  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint target(asio::ip::make_address("127.0.0.1"), server.port);
  // Builds a 29-byte query plus an 11-byte record header that announces 0x200 data bytes, then
  // adds all of them, 552 bytes in total. The record is complete as sent; only the server's
  // 512-byte receive buffer cuts it, leaving 472 of its 512 data bytes.
  auto oversize = query_wire(90, "big.example.", tarvonic::dns::RecordType::A);
  oversize[11] = 1;  // an additional record that the cut at 512 bytes leaves unfinished
  oversize.insert(oversize.end(), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0x02, 0x00});
  oversize.resize(oversize.size() + 0x200, 'x');
  // Five of these ten get an answer: ids 1, 2, 3, 92 and 4, where 92 is a failed lookup. The other
  // five are a lone byte, a response, an empty datagram, the oversize one, and a question whose
  // name is a compression pointer to offset 12, which is the pointer itself.
  const std::vector<std::vector<std::uint8_t>> burst = {
      query_wire(1, "one.example.", tarvonic::dns::RecordType::A),
      {0x12},
      query_wire(2, "localhost.", tarvonic::dns::RecordType::A),
      response_wire(91, "answered.example."),
      {},
      query_wire(3, "one.example.", tarvonic::dns::RecordType::A),
      oversize,
      query_wire(92, "fail.example.", tarvonic::dns::RecordType::MX),
      {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1},
      query_wire(4, "two.example.", tarvonic::dns::RecordType::A),
  };
  for (int round = 0; round < 4; ++round) {
    for (const auto& d : burst) u.send_to(asio::buffer(d), target);
  }
  std::vector<std::string> got;
  // Four rounds of five answers make 20. The id is recorded with the result, so the comparison
  // below catches lost, extra and reordered replies, and also a later query overtaking the failed
  // lookup.
  for (int i = 0; i < 20; ++i) {
    std::size_t n = 0;
    auto reply = receive_udp(u, n);
    ASSERT_TRUE(reply) << "answer " << i << " is missing";
    got.push_back(std::to_string(reply->header.id) + " " +
                  (reply->header.rcode == tarvonic::dns::ResponseCode::ServFail
                       ? std::string("SERVFAIL")
                       : reply->answers.at(0).a_addr()->to_string()));
  }
  const std::vector<std::string> round = {"1 198.18.0.2", "2 127.0.0.1", "3 198.18.0.2",
                                          "92 SERVFAIL", "4 10.1.1.1"};
  std::vector<std::string> want;
  for (int r = 0; r < 4; ++r) want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(dig(server.port, {"+short", "localhost", "A"}), "127.0.0.1\n");
  EXPECT_FALSE(server.ended);
}

TEST(DnsServerTest, PipelinedTcpQueriesAreAnsweredInOrder) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  Server server(chain(true, up));
  asio::io_context io;
  auto s = connect_to(io, server.port);
  std::vector<std::uint8_t> both;
  frame(both, query_wire(1, "first.example.", tarvonic::dns::RecordType::A));
  frame(both, query_wire(2, "localhost.", tarvonic::dns::RecordType::A));
  // Both messages leave in one write, so the server may receive them together and must keep the
  // bytes behind the first one for the next read.
  asio::write(s, asio::buffer(both));
  auto one = read_framed(s);
  auto two = read_framed(s);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->header.id, 1);
  EXPECT_EQ(one->answers.at(0).a_addr()->to_string(), "198.18.0.2");
  EXPECT_EQ(two->header.id, 2);
  EXPECT_EQ(two->answers.at(0).a_addr()->to_string(), "127.0.0.1");
  // Closing at a message boundary ends the connection quietly.
  s.close();
}

TEST(DnsServerTest, MalformedQueriesAreDroppedAndTheServerGoesOn) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  Server server(chain(true, up));
  asio::io_context io;
  udp::socket u(io, udp::endpoint(udp::v4(), 0));
  udp::endpoint target(asio::ip::make_address("127.0.0.1"), server.port);
  // In order: less than a 12-byte header; a header that promises one question with nothing after
  // it; a name that points at itself; and a complete question followed by none of the nine answers
  // the header counts.
  std::vector<std::vector<std::uint8_t>> bad = {
      {0x12},
      {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
      {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1},
      {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 1, 0, 1},
  };
  for (const auto& b : bad) u.send_to(asio::buffer(b), target);
  // A query longer than 512 bytes is cut to its first 512 and then fails to parse.
  auto big = query_wire(9, "big.example.", tarvonic::dns::RecordType::A);
  big[11] = 1;  // announce an additional record, then pad past 512 bytes
  big.insert(big.end(), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0x02, 0x00});
  big.resize(big.size() + 0x200, 'x');
  u.send_to(asio::buffer(big), target);
  // The good query goes last, so a reply to a datagram before it would be read first and would
  // carry id 0x1234 or 9 instead of 8.
  u.send_to(asio::buffer(query_wire(8, "after.example.", tarvonic::dns::RecordType::A)), target);
  std::size_t n = 0;
  auto reply = receive_udp(u, n);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 8);  // the only reply: every bad datagram was dropped

  struct TcpCase {
    std::string what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> loop;
  frame(loop, {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1});
  std::vector<std::uint8_t> oversize_counts;
  frame(oversize_counts, {0x12, 0x34, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});
  // The two counts in oversize_counts each claim 65535 entries in a 12-byte message. "length then
  // close" promises 256 bytes and delivers one.
  const TcpCase cases[] = {
      {"zero length", {0, 0}},
      {"compression loop", loop},
      {"counts beyond the frame", oversize_counts},
      {"length then close", {0x01, 0x00, 0x12}},
      {"half a length", {0x01}},
  };
  for (const auto& c : cases) {
    auto s = connect_to(io, server.port);
    asio::write(s, asio::buffer(c.bytes));
    // Closes only the sending side: the server sees the end of the stream, while the test can
    // still read and confirm that the connection ends without an answer.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_FALSE(read_framed(s)) << c.what;
  }
  EXPECT_EQ(dig(server.port, {"+short", "+tcp", "localhost", "A"}), "127.0.0.1\n");
  EXPECT_EQ(dig(server.port, {"+short", "localhost", "A"}), "127.0.0.1\n");
  EXPECT_FALSE(server.ended);
}

// A lookup that fails is answered at once with a server failure carrying the query's id and
// question, over both transports; a TCP connection goes on after it.
TEST(DnsServerTest, FailedLookupsAreAnsweredWithServerFailure) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  Server server(chain(true, up));
  asio::io_context io;
  auto failed = query_wire(7, "fail.example.", tarvonic::dns::RecordType::MX);
  // The question is compared with the one sent, since a client matches a failure to its query by
  // both id and question. ASSERT_TRUE leaves only this lambda, so the test goes on after a missing
  // reply.
  auto expect_failure = [&](const std::optional<Message>& m, const std::string& how) {
    ASSERT_TRUE(m) << how;
    EXPECT_EQ(m->header.id, 7) << how;
    EXPECT_TRUE(m->header.response) << how;
    EXPECT_TRUE(m->header.recursion_desired) << how;
    EXPECT_EQ(m->header.rcode, tarvonic::dns::ResponseCode::ServFail) << how;
    EXPECT_EQ(m->queries, Message::decode(failed)->queries) << how;
    EXPECT_TRUE(m->answers.empty()) << how;
  };

  udp::socket u(io, udp::endpoint(udp::v4(), 0));
  u.send_to(asio::buffer(failed), udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  std::size_t n = 0;
  expect_failure(receive_udp(u, n), "udp");

  auto s = connect_to(io, server.port);
  std::vector<std::uint8_t> both;
  frame(both, failed);
  frame(both, query_wire(2, "localhost.", tarvonic::dns::RecordType::A));
  asio::write(s, asio::buffer(both));
  expect_failure(read_framed(s), "tcp");
  auto next = read_framed(s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.id, 2);
  EXPECT_EQ(next->answers.at(0).a_addr()->to_string(), "127.0.0.1");
  auto out = dig(server.port, {"fail.example", "MX"});
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
}

// Counts the requests that reach the chain behind it.
struct CountingHandle : app::dns::DnsHandle {
  explicit CountingHandle(std::shared_ptr<app::dns::DnsHandle> inner) : inner(std::move(inner)) {}
  asio::awaitable<Result<Message>> handle(const Message& request) override {
    // Counts before passing the request on, so lookups that fail are counted too. Server threads
    // increment the counter while the test reads it, hence the atomic.
    ++calls;
    co_return co_await inner->handle(request);
  }
  std::shared_ptr<app::dns::DnsHandle> inner;
  std::atomic<int> calls{0};
};

// A UDP datagram from `from` to `to` written with its own IPv4 header, so its source can be any
// loopback address and port; needs root.
bool send_spoofed(const udp::endpoint& from, const udp::endpoint& to,
                  const std::vector<std::uint8_t>& payload) {
  // With IPPROTO_RAW the caller supplies the IP header, which is what allows a chosen source
  // address. Without the privilege for raw sockets the call fails and the function returns false.
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  // The 28 bytes are a 20-byte IPv4 header and an 8-byte UDP header. 0x45 means version 4 and a
  // header of five 32-bit words; the addresses go at offsets 12 and 16, the ports at 20 and 22,
  // and the UDP length, which includes its own header, at 24.
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[8] = 64;           // TTL
  p[9] = IPPROTO_UDP;  // checksum and total length are the kernel's
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
  };
  auto src = from.address().to_v4().to_bytes();
  auto dst = to.address().to_v4().to_bytes();
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  put16(20, from.port());
  put16(22, to.port());
  put16(24, static_cast<std::uint16_t>(8 + payload.size()));  // UDP checksum 0: none
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  bool ok = ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) ==
            static_cast<ssize_t>(p.size());
  ::close(fd);
  return ok;
}

TEST(DnsServerTest, ResponsesSentToTheServerAreDropped) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  auto counting = std::make_shared<CountingHandle>(chain(true, up));
  Server server(counting);
  asio::io_context io;
  udp::socket u(io, udp::endpoint(udp::v4(), 0));
  udp::endpoint target(asio::ip::make_address("127.0.0.1"), server.port);
  u.send_to(asio::buffer(response_wire(5, "a.example.")), target);
  u.send_to(asio::buffer(query_wire(6, "b.example.", tarvonic::dns::RecordType::A)), target);
  std::size_t n = 0;
  auto reply = receive_udp(u, n);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 6);  // the response got nothing
  // One call for two datagrams: the response was dropped before it reached the chain, not merely
  // left without a reply.
  EXPECT_EQ(counting->calls, 1);

  // Over TCP the response is skipped and the query after it on the connection answered.
  auto s = connect_to(io, server.port);
  std::vector<std::uint8_t> both;
  frame(both, response_wire(7, "c.example."));
  frame(both, query_wire(8, "localhost.", tarvonic::dns::RecordType::A));
  asio::write(s, asio::buffer(both));
  auto answer = read_framed(s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.id, 8);
  EXPECT_EQ(counting->calls, 2);
  EXPECT_FALSE(server.ended);
}

TEST(DnsServerTest, DatagramsForgedFromItsOwnAddressDoNotLoop) {
  if (::geteuid() != 0) GTEST_SKIP() << "forging a datagram's source needs a raw socket (root)";
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  auto counting = std::make_shared<CountingHandle>(chain(true, up));
  Server server(counting);
  udp::endpoint self(asio::ip::make_address("127.0.0.1"), server.port);
  // A response as if the server had sent it to itself: nothing to answer.
  ASSERT_TRUE(send_spoofed(self, self, response_wire(9, "a.example.")));
  // Any reply would go to the server itself, so there is nothing for the test to receive; it waits
  // and then reads the counter. A loop would push the count past the expected value within this
  // time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counting->calls, 0);
  // A query from its own address is answered once; that answer, arriving back, is not.
  ASSERT_TRUE(send_spoofed(self, self, query_wire(10, "b.example.", tarvonic::dns::RecordType::A)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counting->calls, 1);
  EXPECT_EQ(dig(server.port, {"+short", "localhost", "A"}), "127.0.0.1\n");
  EXPECT_EQ(counting->calls, 2);
}

TEST(DnsServerTest, AnswersLongerThan512BytesGoOutWhole) {
  struct Big : app::dns::DnsHandle {
    asio::awaitable<Result<Message>> handle(const Message& request) override {
      Message m = request;
      m.header.response = true;
      for (int i = 0; i < 40; ++i) {
        m.answers.push_back(tarvonic::dns::Record::a(request.queries.at(0).name, 60,
                                                     asio::ip::address_v4(0x0a000000u + i)));
      }
      co_return m;
    }
  };
  Server server(std::make_shared<Big>());
  asio::io_context io;
  udp::socket u(io, udp::endpoint(udp::v4(), 0));
  u.send_to(asio::buffer(query_wire(3, "many.example.", tarvonic::dns::RecordType::A)),
            udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  std::size_t n = 0;
  auto reply = receive_udp(u, n);
  ASSERT_TRUE(reply);
  EXPECT_GT(n, 512u);
  EXPECT_EQ(reply->answers.size(), 40u);
  // The 512-byte limit applies to what the server receives; answers over UDP are neither shortened
  // nor marked as truncated.
  EXPECT_FALSE(reply->header.truncated);
}

TEST(DnsServerTest, SetupFailuresEndTheServer) {
  auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
  EXPECT_EQ(
      tarvonic::testing::run_coro(DnsServer::run("localhost:53", chain(false, up))).error().text(),
      "invalid socket address syntax");
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = taken.local_endpoint().port();
  // run() normally never finishes, so getting a result at all shows that the failed bind ended it.
  auto r = tarvonic::testing::run_coro(
      DnsServer::run("127.0.0.1:" + std::to_string(port), chain(false, up)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AddrInUse);
  // With the UDP side taken, the TCP listener opens and closes again.
  auto uport = free_port();
  udp::socket utaken(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), uport));
  auto ur = tarvonic::testing::run_coro(
      DnsServer::run("127.0.0.1:" + std::to_string(uport), chain(false, up)));
  ASSERT_FALSE(ur);
  tcp::acceptor again(io);
  again.open(tcp::v4());
  boost::system::error_code ec;
  // Binds without address reuse, so this fails if the server's TCP listener still holds the port
  // after run() has returned.
  again.bind({asio::ip::make_address("127.0.0.1"), uport}, ec);
  EXPECT_FALSE(ec) << "the TCP listener was left open";
}

// The store opens once per process, so each server run is a child process.
int run_child(const std::filesystem::path& dir, const std::string& name, const std::string& out) {
  // The child reports through its exit code and the file `out`: 0 when it ran through, 3 when the
  // store did not open. It leaves with _Exit, so the test framework's exit handlers inherited from
  // the parent do not run in it.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!profile::open_cache_store(dir / "cache.dir")) std::_Exit(3);
    auto up = std::make_shared<tarvonic::testing::FakeUpstream>();
    int code = 0;
    {
      // The inner block destroys the server and joins its threads before _Exit, which runs no
      // destructors. The temporary stream closes at the end of its statement, so the answer is
      // already in the file.
      Server server(chain(true, up, true));
      std::ofstream(dir / out) << dig(server.port, {"+short", name, "A"});
    }
    std::_Exit(code);
  }
  int status = 0;
  // Polls for up to 3000 times 10 ms, about 30 seconds. If the loop has already collected the
  // child, the next waitpid returns -1 and leaves status untouched; it returns 0 only while the
  // child is still running, which is then killed and reported as -1.
  for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // -2 stands for a child ended by a signal, so a crash cannot be mistaken for an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A missing file reads as an empty string, so the caller's comparison fails instead of throwing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DnsServerStoreTest, StoredFakeAddressSurvivesARestart) {
  // The process id keeps test runs going on at the same time apart, and the removal below clears
  // leftovers from an earlier run that had the same id.
  auto dir =
      std::filesystem::temp_directory_path() / ("tarvonic-dns-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run_child(dir, "b.example", "one"), 0);
  ASSERT_EQ(run_child(dir, "a.example", "two"), 0);
  ASSERT_EQ(run_child(dir, "b.example", "three"), 0);
  EXPECT_EQ(slurp(dir / "one"), "198.18.0.2\n");
  EXPECT_EQ(slurp(dir / "two"), "198.18.0.3\n");
  EXPECT_EQ(slurp(dir / "three"), "198.18.0.2\n");
  // Reads the store with LMDB's own dump tool, which succeeds only if the file is well formed and
  // holds a database named fakeip.
  auto dump = common::run_process({"mdb_dump", "-s", "fakeip", (dir / "cache.dir").string()}, 10s);
  ASSERT_TRUE(dump);
  EXPECT_TRUE(dump->success()) << dump->output;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvonic::app::inbound::dns
