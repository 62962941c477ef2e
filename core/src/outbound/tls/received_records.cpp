/*
 * Reads into the caller's buffer the TLS 1.3 application data obtainable from input that has
 * already arrived, without fetching more from the socket.
 */
#include "outbound/tls/received_records.hpp"

#include <openssl/bio.h>

#include <algorithm>
#include <climits>

namespace tarvonic::outbound::tls {

std::size_t take_received(SSL* ssl, std::span<std::uint8_t> room) {
  if (::SSL_version(ssl) != TLS1_3_VERSION) return 0;
  BIO* bio = ::SSL_get_rbio(ssl);
  std::size_t taken = 0;
  while (taken < room.size() && (::SSL_pending(ssl) > 0 || ::BIO_ctrl_pending(bio) > 0)) {
    const std::size_t output_before = ::BIO_ctrl_wpending(bio);
    // SSL_read takes its length as an int, so a larger room is filled over several rounds.
    const std::size_t want = std::min<std::size_t>(room.size() - taken, INT_MAX);
    const int n = ::SSL_read(ssl, room.data() + taken, static_cast<int>(want));
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
    // Whatever a read wrote must go out through the stream's own operations; stop here.
    if (::BIO_ctrl_wpending(bio) != output_before) break;
  }
  return taken;
}

}  // namespace tarvonic::outbound::tls
