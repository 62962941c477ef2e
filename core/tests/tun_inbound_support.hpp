#pragma once

// A tun inbound over a packet socket pair instead of a device: the test's end plays the kernel,
// one datagram per IP packet, so the whole inbound runs without root. Outbounds of the test echo
// in memory and record the sessions they are given.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>

// Before app/dns: the configuration headers name tarvonic::dns from inside tarvonic::app.
#include "app/config.hpp"
#include "app/dns/dns_core.hpp"
#include "dispatcher_test_support.hpp"
#include "inbound/tun/tun_inbound.hpp"
#include "proxy_server_test_support.hpp"
#include "tun_test_support.hpp"

namespace tarvonic::testing {

inline constexpr const char* kFreshChildEnv = "TARVONIC_TUN_TEST_CHILD";

// Whether this process is the fresh child of `in_fresh_log_process`.
inline bool in_fresh_child() { return std::getenv(kFreshChildEnv) != nullptr; }

// Runs the current test again in a new process of this program (not a fork: lwIP's threads and
// core lock do not survive one), where `body` installs a log capture; the test fails when the
// child does.
inline void in_fresh_log_process(std::string_view filter,
                                 const std::function<void(LogCapture&)>& body) {
  if (in_fresh_child()) {
    LogCapture log(filter);
    body(log);
    return;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  TempDir dir;
  auto out_path = (dir.path() / "out").string();
  std::vector<char*> argv{self.data(), filter_arg.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string(kFreshChildEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  auto child = wait_child(pid, std::chrono::seconds(60));
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << read_file(out_path);
}

// An outbound stream that sends back every byte written to it; its shutdown ends its reading.
class EchoStream final : public outbound::ProxyStream {
 public:
  explicit EchoStream(asio::any_io_executor ex) : bell_(ex, 1) {}

  outbound::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!data_.empty()) {
          std::size_t n = std::min(buf.size(), data_.size());
          std::copy_n(data_.begin(), n, buf.begin());
          data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (ended_) co_return std::size_t{0};
      }
      auto [ec] = co_await bell_.async_receive(kAwait);
      if (ec) co_return fail(Error::from_code(ec));
    }
  }
  outbound::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    {
      std::lock_guard lock(mutex_);
      data_.insert(data_.end(), buf.begin(), buf.end());
    }
    bell_.try_send(boost::system::error_code{});
    co_return buf.size();
  }
  outbound::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  outbound::awaitable<Result<void>> shutdown() override {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    bell_.try_send(boost::system::error_code{});
    co_return Result<void>{};
  }

 private:
  std::mutex mutex_;
  std::deque<std::uint8_t> data_;
  bool ended_ = false;
  inbound::tun::Doorbell bell_;
};

// Streams echo, datagram sockets come from the fake datagram ends; every session is kept.
class EchoConnector final : public outbound::OutboundConnector {
 public:
  std::vector<Session> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  outbound::awaitable<Result<outbound::ProxyStreamPtr>> connect_stream(
      const std::shared_ptr<Context>&, const Session& session,
      const outbound::DialOptions&) override {
    {
      std::lock_guard lock(mutex_);
      sessions_.push_back(session);
    }
    co_return std::make_unique<EchoStream>(co_await asio::this_coro::executor);
  }
  outbound::awaitable<Result<outbound::OutboundDatagramPtr>> connect_datagram(
      const std::shared_ptr<Context>& c, const Session& session,
      const outbound::DialOptions& d) override {
    {
      std::lock_guard lock(mutex_);
      sessions_.push_back(session);
    }
    co_return co_await datagrams.connect_datagram(c, session, d);
  }

  DatagramConnector datagrams;

 private:
  std::mutex mutex_;
  std::vector<Session> sessions_;
};

// A tun inbound over the descriptor `fd`, running on `io` until the object goes: then its task is
// cancelled and waited for, so it is released while the runtime still runs.
class RunningTun {
 public:
  RunningTun(asio::io_context& io, int fd, std::shared_ptr<dispatcher::Dispatcher> dispatcher,
             std::shared_ptr<app::dns::DnsHandle> dns,
             component::dialer::ListenOptions inbound = {},
             std::optional<std::chrono::milliseconds> flow_timeout = std::nullopt)
      : io_(io) {
    auto made = asio::co_spawn(
        io,
        inbound::tun::TunInbound::create(inbound::tun::TunDeviceConfig{fd}, std::nullopt, inbound,
                                         std::move(dispatcher), std::move(dns), flow_timeout),
        asio::use_future);
    if (made.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      error = "the inbound was not made in time";
      return;
    }
    auto created = made.get();
    if (!created) {
      error = created.error().text();
      return;
    }
    name = (*created)->name();
    task_ = asio::co_spawn(io, inbound::tun::TunInbound::run(std::move(*created)),
                           asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
  }
  ~RunningTun() {
    if (!task_.valid()) return;
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(task_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  RunningTun(const RunningTun&) = delete;
  RunningTun& operator=(const RunningTun&) = delete;

  bool running() const { return task_.valid(); }
  bool ended() {
    return task_.valid() && task_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  std::string error;
  std::string name;

 private:
  asio::io_context& io_;
  asio::cancellation_signal cancel_;
  std::future<Result<void>> task_;
};

// An IPv4 socket address of the fake address the pool gives `host`.
inline sockaddr_in fake_sockaddr(TestCore& core, const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  auto fake = core.fake_ip(host).to_bytes();
  std::memcpy(&a.sin_addr, fake.data(), 4);
  return a;
}

// Holds TXT queries back for `stall`, as a silent upstream would, then fails them; answers the
// rest through `inner` at once.
class StallingDns final : public app::dns::DnsHandle {
 public:
  StallingDns(std::shared_ptr<app::dns::DnsHandle> inner, std::chrono::milliseconds stall)
      : inner_(std::move(inner)), stall_(stall) {}
  boost::asio::awaitable<Result<tarvonic::dns::Message>> handle(
      const tarvonic::dns::Message& request) override {
    if (request.queries.empty() || request.queries[0].type != tarvonic::dns::RecordType::TXT) {
      co_return co_await inner_->handle(request);
    }
    ++stalled;
    ++waiting;
    asio::steady_timer t(co_await asio::this_coro::executor, stall_);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    --waiting;
    co_return fail(ErrorKind::TimedOut, "upstream silent");
  }
  std::atomic<int> stalled{0};
  std::atomic<int> waiting{0};

 private:
  std::shared_ptr<app::dns::DnsHandle> inner_;
  std::chrono::milliseconds stall_;
};

// A running tun inbound on the test's runtime; `send` and `recv` are the kernel's side.
class TunHarness {
 public:
  // `wrap_dns` may put a handle of the test's in front of the DNS core.
  explicit TunHarness(
      bool fake_ip_mode = true, component::dialer::ListenOptions inbound = {},
      std::function<std::shared_ptr<app::dns::DnsHandle>(std::shared_ptr<app::dns::DnsHandle>)>
          wrap_dns = nullptr)
      : core(fake_ip_mode) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    peer_ = sv[0];
    dispatcher = make_dispatcher(core, {{"MATCH", "", "ECHO", {}}}, {{"ECHO", echo}});
    dns = app::dns::DnsCore::create(tarvonic::dns::ResolverHolder(core.resolver),
                                    std::make_shared<app::dns::HostsTable>(),
                                    core.core->fake_ip_pool);
    if (wrap_dns) dns = wrap_dns(dns);
    tun = std::make_unique<RunningTun>(rt.io(), sv[1], dispatcher, dns, inbound);
    EXPECT_TRUE(tun->error.empty()) << tun->error;
  }
  ~TunHarness() {
    tun.reset();
    rt.stop();
    ::close(peer_);
  }

  void send(std::span<const std::uint8_t> packet) {
    ASSERT_EQ(::send(peer_, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
  }
  // The next packet the inbound writes, within `limit`.
  std::optional<std::vector<std::uint8_t>> recv(
      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(70000);
    ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // The next TCP segment the inbound writes, skipping other packets.
  std::optional<TcpSeen> recv_tcp(
      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto p = recv(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!p) break;
      if (auto s = parse_tcp(*p)) return s;
    }
    return std::nullopt;
  }
  // An echo request through the stack and its reply: every frame sent before has been handled.
  bool barrier() {
    send(icmp_echo(ep("10.0.0.2", 0), ep("10.0.0.9", 0), 0xbeef, ++barriers_));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      auto p = recv(std::chrono::milliseconds(500));
      if (!p) continue;
      auto ip = inbound::tun::IpPacket::parse(*p);
      if (ip && ip->protocol() == inbound::tun::kProtoIcmp && ip->payload().size() >= 8 &&
          get16(ip->payload(), 4) == 0xbeef && get16(ip->payload(), 6) == barriers_) {
        return true;
      }
      skipped.push_back(std::move(*p));
    }
    return false;
  }

  TestRuntime rt{2};
  TestCore core;
  std::shared_ptr<EchoConnector> echo = std::make_shared<EchoConnector>();
  std::shared_ptr<dispatcher::Dispatcher> dispatcher;
  std::shared_ptr<app::dns::DnsHandle> dns;
  std::unique_ptr<RunningTun> tun;
  std::vector<std::vector<std::uint8_t>> skipped;

 private:
  int peer_ = -1;
  std::uint16_t barriers_ = 0;
};

}  // namespace tarvonic::testing
