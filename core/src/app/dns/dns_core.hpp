#pragma once

#include <memory>

#include "app/dns/handles.hpp"

namespace tarvonic::app::dns {

inline constexpr const char* kSystemHostsFile = "/etc/hosts";

class DnsCore {
 public:
  // The root of the chain: [trace ->] hosts -> [fake IP ->] name servers. The pool is given only
  // in fake-ip mode; TRACE is asked about once, now.
  static HandlePtr create(tarvonic::dns::ResolverHolder resolver,
                          std::shared_ptr<const HostsTable> hosts,
                          std::shared_ptr<fakeip::SharedFakeIpPool> pool);
};

}  // namespace tarvonic::app::dns
