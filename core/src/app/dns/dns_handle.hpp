#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "common/error.hpp"
#include "dravik/dns/message.hpp"

namespace tarvonic::app::dns {

// One link of the DNS handle chain: answers a request itself or passes it on unchanged.
class DnsHandle {
 public:
  virtual ~DnsHandle() = default;
  // `request` stays alive and unchanged until the operation completes.
  virtual boost::asio::awaitable<Result<tarvonic::dns::Message>> handle(
      const tarvonic::dns::Message& request) = 0;
  // The answer when the chain from this link on gives it without waiting (or fails at once);
  // nothing when the request needs `handle`. Gives what `handle` would.
  virtual std::optional<Result<tarvonic::dns::Message>> answer_now(
      const tarvonic::dns::Message& /*request*/) {
    return std::nullopt;
  }
};

}  // namespace tarvonic::app::dns
