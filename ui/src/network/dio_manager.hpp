#pragma once

// The one HTTP client of the UI library with its defaults: 10 s time-outs, "accept-language"
// "en", certificates always checked against the system's CAs and the start-up setting's extra
// CA file. Each request carries its own time-outs, watched by a timer of its own, so requests
// that overlap never share one and a time-out is told apart from a cancel.

#include <QByteArray>
#include <QCoroTask>
#include <QSslConfiguration>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "network/net_response.hpp"

class QNetworkAccessManager;

namespace appcore::network {

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds send{10'000};
  std::chrono::milliseconds receive{10'000};
};

// The client's failures. The names of badCertificate, cancel and connectionError are the texts
// shown in brackets.
enum class NetErrorKind {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badResponse,
  cancel,
  connectionError,
  unknown
};
std::string_view kindName(NetErrorKind kind);

// An answer as it arrived: its status (none when there was none), headers in order (Qt joins a
// repeated field's values with ", "), body and content type.
struct Answer {
  std::optional<int> status;
  TextPairs headers;
  QByteArray body;
  std::string contentType;

  // The value of a header by name, in any case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class NetError : public std::runtime_error {
 public:
  NetError(NetErrorKind kind, const std::string& text, std::optional<Answer> answer = std::nullopt);
  NetErrorKind kind() const { return kind_; }
  // Present for badResponse.
  const std::optional<Answer>& answer() const { return answer_; }

 private:
  NetErrorKind kind_;
  std::optional<Answer> answer_;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE", "HEAD"
  std::string url;
  std::optional<TextPairs> query;
  Body body;
  TextPairs headers;
  Timeouts timeouts;
};

class DioManager {
 public:
  static constexpr std::string_view kDefaultAcceptLanguage = "en";

  // The application's client, trusting NetUrl's extra CA file.
  static DioManager& instance();
  // A client of its own (tests), trusting the system's CAs and those of `trustedCaFile`.
  explicit DioManager(std::string trustedCaFile = {});
  ~DioManager();
  DioManager(const DioManager&) = delete;
  DioManager& operator=(const DioManager&) = delete;

  const Timeouts& defaults() const { return defaults_; }

  // The answer of a status in 200 to 299. A status outside that range raises badResponse with
  // the answer; a failure before an answer raises its kind. Always ends within its time-outs.
  QCoro::Task<Answer> fetch(HttpRequest request);

  QNetworkAccessManager& client() { return *manager_; }

 private:
  std::unique_ptr<QNetworkAccessManager> manager_;
  QSslConfiguration ssl_;
  std::string trustError_;
  Timeouts defaults_;
};

}  // namespace appcore::network
