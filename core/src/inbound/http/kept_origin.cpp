#include "inbound/http/kept_origin.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tarvonic::inbound::http {

namespace {

// Nothing to read and no end: a byte or an end now would belong to no request.
bool quiet(Upstream& upstream) {
  auto* socket = upstream.stream->plain_socket();
  if (socket == nullptr) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::optional<Upstream> KeptOrigin::take(const std::string& origin) {
  std::optional<Upstream> found = std::move(upstream_);
  upstream_.reset();
  if (!found || origin != origin_ || !quiet(*found)) return std::nullopt;
  return found;
}

void KeptOrigin::keep(std::string origin, Upstream upstream) {
  upstream_.reset();
  if (upstream.tls || !upstream.plain || upstream.stream->plain_socket() == nullptr) return;
  origin_ = std::move(origin);
  upstream_ = std::move(upstream);
}

}  // namespace tarvonic::inbound::http
