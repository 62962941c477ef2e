#pragma once

// Background exception reports (checkpoints) to the back end: the failure's type and reason and
// the machine's state at that moment. Callers never wait; a report that fails is lost.

#include <QCoroTask>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "entities/request_entities.hpp"
#include "network/net_client.hpp"
#include "platform/channel_utils.hpp"

namespace appcore::network {

enum class ExceptionReportType { startConnectFailed, getIpInfoFailed, ticketSubmitFailed };
// "start_connect_failed", "get_ip_info_failed", "ticket_submit_failed".
std::string_view typeText(ExceptionReportType type);

// A platform channel error's parts; an absent part is written "null".
struct ChannelErrorReason {
  std::string code;
  std::optional<std::string> message;
  std::optional<std::string> details;
  static ChannelErrorReason from(const platform::ChannelError& error);
};

// None ("unknown"), a text as it stands, a channel error, or a failed answer ("code msg").
using ExceptionReason = std::variant<std::monostate, std::string, ChannelErrorReason, NetResponse>;
std::string reasonText(const ExceptionReason& reason);

class ExceptionReportApi {
 public:
  static constexpr std::string_view kSection = "/zClient/exception";
  static ExceptionReportApi& instance();
  ExceptionReportApi(std::string base, NetClient& client)
      : base_(std::move(base)), client_(client) {}

  // POST "/checkPoint" with "x-token" (empty when signed out).
  QCoro::Task<NetResponse> report(entities::ExceptionReportRequestEntity body);

 private:
  std::string base_;
  NetClient& client_;
};

struct ExceptionReportUtils {
  // The content text: "timestamp", "reason", "currentInterface", "countryCode",
  // "ipInfoAddress", "ipInfoCountryCode", all texts, in this order. Raises when the host's
  // interface list fails.
  static QCoro::Task<std::string> contentText(ExceptionReason reason);
  // The whole body, sent through `api`; the answer is dropped. A failure while gathering ends
  // the report silently.
  static QCoro::Task<void> report(ExceptionReportType type, ExceptionReason reason = {},
                                  ExceptionReportApi* api = nullptr);
};

}  // namespace appcore::network
