/*
 * Builds the failure reply in a fresh message and copies over only selected header fields and the
 * questions, so other records in the request are not sent back.
 */
#include "app/dns/server_failure.hpp"

namespace tarvonic::app::dns {

tarvonic::dns::Message server_failure(const tarvonic::dns::Message& request) {
  tarvonic::dns::Message reply;
  reply.header.id = request.header.id;
  reply.header.response = true;
  reply.header.opcode = request.header.opcode;
  reply.header.recursion_desired = request.header.recursion_desired;
  reply.header.recursion_available = true;
  reply.header.checking_disabled = request.header.checking_disabled;
  reply.header.rcode = tarvonic::dns::ResponseCode::ServFail;
  reply.queries = request.queries;
  return reply;
}

}  // namespace tarvonic::app::dns
