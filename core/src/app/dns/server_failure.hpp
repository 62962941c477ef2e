#pragma once

#include "dravik/dns/message.hpp"

namespace tarvonic::app::dns {

// What a client is told when its lookup failed, so that it need not wait out its own time-out:
// a server failure with the query's id, opcode, flags and question.
tarvonic::dns::Message server_failure(const tarvonic::dns::Message& request);

}  // namespace tarvonic::app::dns
