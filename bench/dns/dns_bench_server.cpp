// The local DNS server in fake-ip mode, alone, for the benchmark: dns_bench_server LISTEN [THREADS]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/dns/dns_core.hpp"
#include "app/inbound/dns/dns_server.hpp"

namespace asio = boost::asio;
using namespace tarvonic;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LISTEN [THREADS]\n", argv[0]);
    return 2;
  }
  std::string listen = argv[1];
  // Zero, a negative number or text that is no number becomes 1.
  int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  auto pool =
      fakeip::FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net("198.18.0.0/16"), false);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().text().c_str());
    return 1;
  }
  auto chain =
      app::dns::DnsCore::create(dns::ResolverHolder(), std::make_shared<app::dns::HostsTable>(),
                                std::make_shared<fakeip::SharedFakeIpPool>(std::move(*pool)));
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { io.stop(); });
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await app::inbound::dns::DnsServer::run(listen, chain);
        if (!r) std::fprintf(stderr, "server ended: %s\n", r.error().chain_text().c_str());
        // Reached only when the server ends by itself, so even an end without an error exits with
        // 1.
        status = 1;
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> workers;
  // Counts from 1 because main runs the context too: THREADS 4 starts 3 workers.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return status;
}
