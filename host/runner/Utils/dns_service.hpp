#pragma once

#include <Dispatch/queue.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "Utils/dns_codec.hpp"

namespace zyvra {

enum class DNSServiceError {
  connectionNotReady = 1,  // the name of the server did not resolve, or there is no route to it
  responseNotComplete,     // no answer in time, or an empty datagram
};

const std::error_category& dnsServiceCategory();
inline std::error_code make_error_code(DNSServiceError e) {
  return {static_cast<int>(e), dnsServiceCategory()};
}

}  // namespace zyvra

template <>
struct std::is_error_code_enum<zyvra::DNSServiceError> : std::true_type {};

// One DNS query over UDP to a server the caller names, answered through a completion.
namespace zyvra::DNSService {

// Exactly one of the two is set: the decoded answer, or the error that ended the query (a
// DNSServiceError, or the socket's send or receive error).
using Completion = std::function<void(std::optional<DNSRR> answer, std::error_code error)>;

// Every query carries this identifier.
inline constexpr std::uint16_t kQueryID = 0xAAAA;
// Without a bound a lost datagram would keep the query waiting for ever.
inline constexpr std::chrono::milliseconds kAnswerTimeout{5000};

// The message sent for `domain` and `type`: kQueryID, recursion desired, one question of class 1.
DNSRR queryMessage(const std::string& domain, DNSType type);

// Returns at once. The exchange runs on the utilities' I/O thread over a connected socket; the
// state lines ("preparing", "waiting") and the completion run on `queue`, which must be given.
// The answer is the first datagram that arrives, passed on as it comes (an answer with a response
// code other than 0 is a success with zero counts).
void query(std::string host, std::uint16_t port, std::string domain, DNSType type,
           std::shared_ptr<dispatch::Queue> queue, Completion completion);
// The same, with another bound on the wait for the answer.
void query(std::string host, std::uint16_t port, std::string domain, DNSType type,
           std::shared_ptr<dispatch::Queue> queue, Completion completion,
           std::chrono::milliseconds answerTimeout);

}  // namespace zyvra::DNSService
