#include "outbound/remote_server_addr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "context/context.hpp"
#include "dravik-tracing/log.hpp"

namespace tarvonic::outbound {

namespace {

constexpr std::string_view kLog = "tarvonic::proxy::remote_server_addr";

std::string backups_text(const std::optional<std::vector<SocketAddr>>& backups) {
  if (!backups || backups->empty()) return "none";
  std::string out = "[";
  for (std::size_t i = 0; i < backups->size(); ++i) {
    if (i > 0) out += ", ";
    out += to_string((*backups)[i]);
  }
  return out + "]";
}

// Master port and optional backup port, drawn afresh for every pick.
std::pair<std::uint16_t, std::optional<std::uint16_t>> draw_ports(
    std::uint16_t port, const std::optional<std::vector<std::uint16_t>>& backup_ports,
    std::mt19937& rng) {
  std::vector<std::uint16_t> candidates{port};
  if (backup_ports) candidates.insert(candidates.end(), backup_ports->begin(), backup_ports->end());
  if (candidates.size() < 2) return {port, std::nullopt};
  std::uniform_int_distribution<std::size_t> first(0, candidates.size() - 1);
  std::uniform_int_distribution<std::size_t> second(0, candidates.size() - 2);
  std::size_t i = first(rng);
  std::size_t j = second(rng);
  if (j >= i) ++j;
  return {candidates[i], candidates[j]};
}

std::mt19937 fresh_rng() {
  std::random_device entropy;
  std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
  return std::mt19937(seed);
}

}  // namespace

RemoteServerAddr::RemoteServerAddr(Address address,
                                   std::optional<std::vector<std::uint16_t>> backup_ports,
                                   Clock clock)
    : address_(std::move(address)),
      backup_ports_(std::move(backup_ports)),
      clock_(std::move(clock)),
      lock_(boost::asio::system_executor(), 1) {}

awaitable<Result<ServerPick>> RemoteServerAddr::select(std::shared_ptr<const Context> context) {
  // Named: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  Lookup lookup = [context](const std::string& host, std::uint16_t port) {
    return context->resolve(host, port);
  };
  co_return co_await select_with(std::move(lookup));
}

awaitable<Result<ServerPick>> RemoteServerAddr::select_with(Lookup lookup) {
  auto [ec] = co_await lock_.async_send(boost::system::error_code{},
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  struct Unlock {
    RemoteServerAddr* self;
    ~Unlock() {
      self->lock_.try_receive([](boost::system::error_code) {});
    }
  } unlock{this};
  co_return co_await resolve(lookup);
}

std::optional<SocketAddr> RemoteServerAddr::random_backup() const {
  if (!backups_ || backups_->empty()) return std::nullopt;
  auto rng = fresh_rng();
  std::uniform_int_distribution<std::size_t> pick(0, backups_->size() - 1);
  return (*backups_)[pick(rng)];
}

awaitable<Result<ServerPick>> RemoteServerAddr::resolve(const Lookup& lookup) {
  auto rng = fresh_rng();
  const auto [master_port, backup_port] = draw_ports(address_.port(), backup_ports_, rng);
  const std::string address_text = address_.to_string();

  SocketAddr master;
  std::optional<SocketAddr> backup;
  if (address_.is_socket()) {
    master = address_.socket_addr();
  } else if (last_resolved_ && clock_() - *last_resolved_ < kCacheTtl && master_) {
    master = *master_;
    backup = random_backup();
  } else {
    const auto& domain = address_.domain();
    auto answer = co_await lookup(domain.host, domain.port);
    std::vector<SocketAddr> kept;
    if (answer) {
      std::copy_if(answer->begin(), answer->end(), std::back_inserter(kept),
                   [](const SocketAddr& a) { return a.address().is_v4(); });
      if (kept.empty()) {
        answer = fail(ErrorKind::Other, fmt::format("{} dns resolve is empty", domain.host));
      }
    }
    if (!answer) {
      TV_WARN(kLog, "[RemoteServerAddr] resolve error: {}, use cached server addr",
              answer.error().chain_text());
      if (!master_) co_return fail(ErrorKind::Other, "missing server address cache");
      master = *master_;
      backup = random_backup();
    } else {
      if (!master_ || std::find(kept.begin(), kept.end(), *master_) == kept.end()) {
        if (master_) {
          TV_DEBUG(kLog, "[RemoteServerAddr] master address changed, Address: {}, {} -> {}",
                   address_text, to_string(*master_), to_string(kept.front()));
        }
        master_ = kept.front();
      }
      std::vector<SocketAddr> others;
      std::copy_if(kept.begin(), kept.end(), std::back_inserter(others),
                   [this](const SocketAddr& a) { return a != *master_; });
      backups_ = others.empty() ? std::nullopt : std::optional(std::move(others));
      last_resolved_ = clock_();
      TV_DEBUG(kLog,
               "[RemoteServerAddr] init or time-to-live resolve succeed Address: {}, master: {}, "
               "backups: {}",
               address_text, to_string(*master_), backups_text(backups_));
      master = *master_;
      backup = random_backup();
    }
  }

  master.port(master_port);
  if (backup_port) {
    backup = SocketAddr(backup ? backup->address() : master.address(), *backup_port);
  }
  TV_DEBUG(kLog, "[RemoteServerAddr] {}, return master: {}, backup: {}", address_text,
           to_string(master), backup ? to_string(*backup) : std::string("none"));
  co_return ServerPick{master, backup};
}

}  // namespace tarvonic::outbound
