/*
 * Assembles the handle chain from the inside out: each new link holds the one built before it, so
 * the link added last is asked first and hosts entries win over fake addresses.
 */
#include "app/dns/dns_core.hpp"

#include "dravik-tracing/log.hpp"

namespace tarvonic::app::dns {

HandlePtr DnsCore::create(tarvonic::dns::ResolverHolder resolver,
                          std::shared_ptr<const HostsTable> hosts,
                          std::shared_ptr<fakeip::SharedFakeIpPool> pool) {
  HandlePtr chain = std::make_shared<NameServerHandle>(std::move(resolver));
  if (pool) chain = std::make_shared<FakeIpHandle>(std::move(pool), std::move(chain));
  chain = std::make_shared<HostsHandle>(std::move(hosts), std::move(chain));
  if (tracing::enabled(tracing::Level::Trace, kChainTarget)) {
    chain = std::make_shared<TraceHandle>(std::move(chain));
  }
  return chain;
}

}  // namespace tarvonic::app::dns
