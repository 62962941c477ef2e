#pragma once

#include <memory>

#include "app/dns/dns_handle.hpp"
#include "app/dns/hosts.hpp"
#include "dravik/dns/dns_resolver.hpp"
#include "dravik/fakeip/fake_ip_pool.hpp"

namespace tarvonic::app::dns {

using HandlePtr = std::shared_ptr<DnsHandle>;

inline constexpr std::string_view kChainTarget = "tarvonic::app::core::dns";

// Times the rest of the chain and logs every answer at TRACE.
class TraceHandle : public DnsHandle {
 public:
  explicit TraceHandle(HandlePtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<tarvonic::dns::Message>> handle(
      const tarvonic::dns::Message& request) override;

  std::optional<Result<tarvonic::dns::Message>> answer_now(
      const tarvonic::dns::Message& request) override;

 private:
  HandlePtr inner_;
};

// Answers A and AAAA questions of class IN for names of the hosts file.
class HostsHandle : public DnsHandle {
 public:
  HostsHandle(std::shared_ptr<const HostsTable> hosts, HandlePtr next)
      : hosts_(std::move(hosts)), next_(std::move(next)) {}
  boost::asio::awaitable<Result<tarvonic::dns::Message>> handle(
      const tarvonic::dns::Message& request) override;

  std::optional<Result<tarvonic::dns::Message>> answer_now(
      const tarvonic::dns::Message& request) override;

 private:
  // This link's own answer, without the rest of the chain.
  std::optional<tarvonic::dns::Message> own_answer(const tarvonic::dns::Message& request) const;

  std::shared_ptr<const HostsTable> hosts_;
  HandlePtr next_;
};

// Fake-ip mode: A questions get a pool address with TTL 1; AAAA, HTTPS and SVCB an empty answer.
class FakeIpHandle : public DnsHandle {
 public:
  FakeIpHandle(std::shared_ptr<fakeip::SharedFakeIpPool> pool, HandlePtr next)
      : pool_(std::move(pool)), next_(std::move(next)) {}
  boost::asio::awaitable<Result<tarvonic::dns::Message>> handle(
      const tarvonic::dns::Message& request) override;

  std::optional<Result<tarvonic::dns::Message>> answer_now(
      const tarvonic::dns::Message& request) override;

 private:
  // This link's own answer, without the rest of the chain.
  std::optional<tarvonic::dns::Message> own_answer(const tarvonic::dns::Message& request) const;

  std::shared_ptr<fakeip::SharedFakeIpPool> pool_;
  HandlePtr next_;
};

// The last link: AAAA gets an empty answer, everything else goes to the core's resolver.
class NameServerHandle : public DnsHandle {
 public:
  explicit NameServerHandle(tarvonic::dns::ResolverHolder resolver)
      : resolver_(std::move(resolver)) {}
  boost::asio::awaitable<Result<tarvonic::dns::Message>> handle(
      const tarvonic::dns::Message& request) override;

 private:
  tarvonic::dns::ResolverHolder resolver_;
};

// Answers made by the chain itself: copies of the request with response headers.
tarvonic::dns::Message hosts_answer(const tarvonic::dns::Message& request,
                                    tarvonic::dns::Record record);
tarvonic::dns::Message fake_ip_answer(const tarvonic::dns::Message& request,
                                      tarvonic::dns::Record record);
tarvonic::dns::Message empty_answer(const tarvonic::dns::Message& request);

}  // namespace tarvonic::app::dns
