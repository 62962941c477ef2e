#pragma once

// Shared pieces of the DNS tests: a scripted upstream resolver and a runner for coroutines.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "dravik/dns/dns_resolver.hpp"

namespace tarvonic::testing {

namespace asio = boost::asio;

// Answers MX questions with one record, fails every question for "fail.example", and counts
// the messages it is sent.
class FakeUpstream : public dns::DnsResolver {
 public:
  std::atomic<int> sent{0};

  asio::awaitable<Result<std::vector<dns::SocketAddr>>> lookup(std::string,
                                                               std::uint16_t) override {
    co_return fail(ErrorKind::Other, "not used");
  }

  asio::awaitable<Result<dns::Message>> send(const dns::Message& message) override {
    ++sent;
    const auto& q = message.queries.front();
    if (q.name.folded_key() == "fail.example") co_return fail(ErrorKind::Other, "upstream down");
    dns::Message reply = message;
    reply.header.response = true;
    reply.header.recursion_available = true;
    if (q.type == dns::RecordType::MX) {
      reply.answers.push_back(
          {q.name, dns::RecordType::MX, dns::DnsClass::IN, 120, {0, 10, 4, 'm', 'a', 'i', 'l', 0}});
    } else if (q.type == dns::RecordType::A) {
      reply.answers.push_back(
          dns::Record::a(q.name, 120, boost::asio::ip::make_address_v4("192.0.2.53")));
    }
    co_return reply;
  }
};

template <class T>
T run_coro(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace tarvonic::testing
