#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvonic::outbound::tls {

// After a read of a TLS stream, the application data of the records that came in with it and
// are already in the session's input, into `room`; the bytes taken. One read of the socket
// brings in up to 17 KiB, often the next records too (a server writing 8 KiB records sends two
// per read), and taking them at once saves the caller a turn of its loop per record. A record
// not wholly received stays with OpenSSL for the stream's next read, which fetches the rest; a
// failure is left for that read to report. TLS 1.3 only: there, reading application data makes
// OpenSSL send nothing (its answer to a key update waits for the next write), while under TLS
// 1.2 a read can start a renegotiation whose output only the stream's own read would send.
std::size_t take_received(SSL* ssl, std::span<std::uint8_t> room);

}  // namespace tarvonic::outbound::tls
