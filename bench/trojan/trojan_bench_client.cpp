// Our SOCKS server with every session routed to the trojan outbound, for bench/trojan/run:
// trojan_bench_client LISTEN SERVER_PORT CA_FILE PASSWORD_FILE [THREADS]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "inbound/socks/socks_server.hpp"
#include "outbound/trojan/trojan_connector.hpp"
#include "router/router.hpp"
#include "statistic/traffic_totals.hpp"

namespace asio = boost::asio;
using namespace tarvonic;

namespace {

// Wires a SOCKS server, a dispatcher and a router with a single rule so that what comes in on
// LISTEN leaves through one trojan connector to a server on 127.0.0.1. The parts are built from
// the outside in: connector, core context, outbound map, then the server holding the dispatcher.
// One io_context, run by main and the extra workers, carries it all until a signal or the server's
// own end stops it.
constexpr std::string_view kOutbound = "trojan";
// The name the bench certificate is made for.
constexpr std::string_view kServerName = "relay.test";

// Builds the TLS layer first and hands it to the trojan connector together with the password's
// hash. The first step that fails returns its error.
Result<std::shared_ptr<outbound::OutboundConnector>> make_trojan(std::uint16_t port,
                                                                 const std::string& ca,
                                                                 const std::string& password) {
  auto remote = std::make_shared<outbound::RemoteServerAddr>(
      Address(SocketAddr(asio::ip::make_address("127.0.0.1"), port)), std::nullopt);
  // The address dialled is loopback, but the name asked for is the certificate's, and verification
  // stays on with the given CA file.
  auto tls = outbound::tls::TlsConnector::create({.server_name = std::string(kServerName),
                                                  .alpn = std::nullopt,
                                                  .cert_path = ca,
                                                  .remote_addr = remote,
                                                  .skip_cert_verify = false});
  if (!tls) return fail(tls.error());
  auto hash = outbound::trojan::password_hash(password);
  if (!hash) return fail(hash.error());
  return std::make_shared<outbound::trojan::TrojanConnector>(std::move(*tls), std::move(*hash));
}

// The name given here must be a key of the outbound map; main uses kOutbound for both.
std::shared_ptr<router::Router> match_all_to(std::string_view outbound) {
  auto rules = std::make_shared<router::RuleSet>();
  rules->entries.push_back(
      router::RuleEntry::make(std::string(outbound), std::make_unique<router::MatchRule>(), {}));
  // An empty list rather than a null pointer.
  rules->lines = std::make_shared<const std::vector<router::RuleLine>>();
  return std::make_shared<router::Router>(std::nullopt, std::move(rules));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s LISTEN SERVER_PORT CA_FILE PASSWORD_FILE [THREADS]\n", argv[0]);
    return 2;
  }
  auto listen = app::server_addr_from_str(argv[1]);
  const int port = std::atoi(argv[2]);
  std::string password;
  // Takes the first line without its newline. A file that can't be opened leaves the password
  // empty, which the check below turns down.
  std::getline(std::ifstream(argv[4]), password);
  const int threads = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  // The port is checked as an int, before the cast to 16 bits would turn 65537 into 1. Text that
  // is no number arrives as 0.
  if (!listen || port <= 0 || port > 65535 || password.empty()) {
    std::fprintf(stderr, "bad listen address, server port or password file\n");
    return 2;
  }
  auto trojan = make_trojan(static_cast<std::uint16_t>(port), argv[3], password);
  if (!trojan) {
    std::fprintf(stderr, "%s\n", trojan.error().chain_text().c_str());
    return 1;
  }

  // Same TCP settings as the trojan client's configuration in the script.
  auto dial = std::make_shared<outbound::DialOptions>();
  dial->nodelay = true;
  auto core = std::make_shared<dispatcher::CoreContext>();
  core->context = std::make_shared<Context>();
  core->totals = std::make_shared<statistic::TrafficTotals>();
  core->dial = dial;
  app::OutboundMap outbounds;
  outbounds.emplace(std::string(kOutbound), std::move(*trojan));
  auto server = std::make_shared<inbound::socks::SocksServer>();
  server->dispatcher = std::make_shared<dispatcher::Dispatcher>(core, match_all_to(kOutbound),
                                                                std::move(outbounds), nullptr);
  server->mode = inbound::socks::Mode::Tcp;
  server->options.no_delay = true;

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { io.stop(); });
  int status = 0;
  asio::co_spawn(io, inbound::socks::SocksServer::run(server, *listen),
                 [&](std::exception_ptr, Result<void> r) {
                   if (!r)
                     std::fprintf(stderr, "server ended: %s\n", r.error().chain_text().c_str());
                   // Any end of the server itself counts as a failure; a signal stops the context
                   // and leaves status at 0.
                   status = 1;
                   io.stop();
                 });
  std::vector<std::thread> workers;
  // main is the first thread, so THREADS 4 adds 3.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return status;
}
