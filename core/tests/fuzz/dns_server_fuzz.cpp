// libFuzzer target: one datagram through the local DNS server's request path, as the UDP side
// takes it: decoded, then answered by the handle chain (hosts file, a small fake-IP pool with a
// filter, and a resolver that answers from an answer cache). Whatever the server sends back must
// decode as a response to the same id, and nothing is sent for a message that is itself a
// response.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "app/dns/dns_core.hpp"
#include "app/inbound/dns/dns_server.hpp"
#include "dravik/dns/cache.hpp"
#include "dravik/net/ip_net.hpp"

namespace {

namespace asio = boost::asio;
using tarvonic::Result;
using tarvonic::dns::Message;

// Forwarded questions: answered from the cache, else made up from the question and kept. Names
// starting with "fail" fail, as an unreachable upstream would.
class CachingResolver : public tarvonic::dns::DnsResolver {
 public:
  asio::awaitable<Result<std::vector<tarvonic::dns::SocketAddr>>> lookup(std::string,
                                                                         std::uint16_t) override {
    co_return tarvonic::fail(tarvonic::ErrorKind::Other, "not used");
  }

  asio::awaitable<Result<Message>> send(const Message& message) override {
    const auto& q = message.queries.front();
    if (auto hit = cache_.get(q)) {
      hit->header.id = message.header.id;
      hit->queries = message.queries;
      co_return std::move(*hit);
    }
    if (!q.name.labels().empty() && q.name.labels().front().starts_with("fail")) {
      co_return tarvonic::fail(tarvonic::ErrorKind::Other, "upstream down");
    }
    Message reply = message;
    reply.header.response = true;
    reply.header.recursion_available = true;
    auto ttl = static_cast<std::uint32_t>(q.name.wire_len() % 7);
    reply.answers.push_back(
        tarvonic::dns::Record::a(q.name, ttl, asio::ip::make_address_v4("192.0.2.53")));
    cache_.put(q, reply);
    co_return reply;
  }

 private:
  tarvonic::dns::DnsCache cache_{64};
};

std::shared_ptr<tarvonic::app::dns::DnsHandle> make_chain() {
  auto filter = std::make_shared<tarvonic::dns::DomainTrie>();
  (void)filter->insert("+.lan", asio::ip::make_address("127.0.0.1"));
  // A small range, so the pool fills and reuses addresses while fuzzing.
  auto pool = tarvonic::fakeip::FakeIpPool::create(
      8, filter, *tarvonic::net::parse_ipv4_net("198.18.0.0/28"), false);
  if (!pool) std::abort();
  auto hosts = std::make_shared<const tarvonic::app::dns::HostsTable>(
      tarvonic::app::dns::HostsTable::parse("127.0.0.1 localhost\n::1 localhost six.example\n"
                                            "10.0.0.1 two.example\n10.0.0.2 two.example\n"));
  auto root = tarvonic::app::dns::DnsCore::create(
      tarvonic::dns::ResolverHolder(std::make_shared<CachingResolver>()), hosts,
      std::make_shared<tarvonic::fakeip::SharedFakeIpPool>(std::move(*pool)));
  // The trace link too, though TRACE is off here.
  return std::make_shared<tarvonic::app::dns::TraceHandle>(std::move(root));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvonic::app::inbound::dns::DnsServer;
  static const auto chain = make_chain();
  // The UDP side reads at most one buffer's worth.
  size = std::min(size, DnsServer::kUdpBufferLen);
  auto request = Message::decode(std::span<const std::uint8_t>(data, size));
  if (!request) return 0;

  asio::io_context io;
  std::optional<Result<std::optional<std::vector<std::uint8_t>>>> out;
  auto serve = [&]() -> asio::awaitable<void> {
    out.emplace(co_await DnsServer::answer(*request, chain, "fuzz"));
  };
  asio::co_spawn(io, serve, asio::detached);
  io.run();
  if (!out) std::abort();  // the chain never completed
  if (!*out || !**out) {
    return 0;
  }
  if (request->header.response) std::abort();  // a response was answered
  auto answer = Message::decode(***out);
  if (!answer || !answer->header.response || answer->header.id != request->header.id) std::abort();
  return 0;
}
