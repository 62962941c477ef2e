/*
 * Turns an HttpRequest into a Qt network call and its outcome into either an Answer or a thrown
 * NetError. fetch checks the trust error and the URL, adds query, headers and body, hands the
 * request to the network manager and suspends until the reply finishes. Meanwhile a RequestWatch
 * moves through the connect, send and receive phases on the reply's signals and aborts the reply
 * when a phase runs out. After the wait the order of checks matters: an expired watch first, then
 * transport errors, then the status, since an abort by the watch would otherwise look like a plain
 * cancel.
 */
#include "network/dio_manager.hpp"

#include <QCoroNetworkReply>
#include <QDebug>
#include <QHttpMultiPart>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QTimer>
#include <QUrlQuery>

#include "network/net_client.hpp"
#include "network/net_dump.hpp"
#include "network/query_encoding.hpp"

namespace appcore::network {
namespace {

// Off unless QT_LOGGING_RULES turns "appcore.network.debug" on.
Q_LOGGING_CATEGORY(kConsole, "appcore.network", QtInfoMsg)

QByteArray bytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string text(const QByteArray& bytes) { return std::string(bytes.constData(), bytes.size()); }

// The client's own console log: no bodies, secret headers masked.
void logRequest(const HttpRequest& request) {
  qCDebug(kConsole).noquote() << "*** Request ***" << QString::fromStdString(request.method)
                              << QString::fromStdString(request.url) << "connectTimeout"
                              << request.timeouts.connect.count() << "sendTimeout"
                              << request.timeouts.send.count() << "receiveTimeout"
                              << request.timeouts.receive.count() << "headers"
                              << QString::fromStdString(dump::headersText(request.headers));
}

// Hands the error back so that a throw can log it in the same expression. A badResponse does not
// pass through here, as logAnswer has already written its status.
NetError logged(const std::string& url, NetError error) {
  qCDebug(kConsole).noquote() << "*** Error ***" << QString::fromStdString(url) << error.what();
  return error;
}

void logAnswer(const std::string& url, const Answer& answer) {
  qCDebug(kConsole).noquote() << "*** Response ***" << QString::fromStdString(url)
                              << answer.status.value_or(-1)
                              << QString::fromStdString(dump::headersText(answer.headers));
}

// Reached after fetch has ruled out an expired watch, so OperationCanceledError here means an
// abort that no time-out caused. Errors outside the list, such as a proxy asking for a login,
// become unknown.
NetErrorKind transportKind(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
      return NetErrorKind::badCertificate;
    case QNetworkReply::OperationCanceledError:
      return NetErrorKind::cancel;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
      return NetErrorKind::connectionError;
    default:
      return NetErrorKind::unknown;
  }
}

// Errors that come with an HTTP answer, whose status then decides.
bool isAnswerError(QNetworkReply::NetworkError error) {
  // Qt numbers connection errors from 1, proxy errors from 101 and content errors from 201, so a
  // 404, reported as ContentNotFoundError (203), counts as answered. Protocol errors from 301 also
  // pass, which is why fetch asks for a status as well.
  return error == QNetworkReply::NoError || error >= QNetworkReply::ContentAccessDenied;
}

// Watches one request: the connect time-out until the connection is up, then the send
// time-out between upload steps while a body goes out, then the receive time-out between
// arrivals. When one runs out it notes which and aborts the reply.
class RequestWatch {
 public:
  RequestWatch(QNetworkReply* reply, const Timeouts& timeouts, bool uploads)
      : reply_(reply), timeouts_(timeouts), uploads_(uploads) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] {
      // The phase is noted before the abort, so fetch can tell which limit ran out once it
      // resumes.
      expired_ = phase_;
      // Queued: the awaiting task may resume on the abort and end this watch's life.
      QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    QObject::connect(reply, &QNetworkReply::encrypted, &context_, [this] { connected(); });
    // Plain HTTP never emits encrypted, so this signal and the ones below must also be able to end
    // the connect phase.
    QObject::connect(reply, &QNetworkReply::requestSent, &context_, [this] {
      connected();
      enter(NetErrorKind::receiveTimeout);
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &context_,
                     [this](qint64 sent, qint64 total) {
                       // A report of zero bytes proves no connection and leaves the phase alone.
                       if (sent <= 0) return;
                       connected();
                       // Each step restarts the send limit: 10 of 100 bytes keeps the send phase,
                       // 100 of 100 starts the receive phase. With an unknown total (-1) the phase
                       // stays at send until another signal moves it on. Once receiving, late
                       // upload reports change nothing.
                       if (phase_ == NetErrorKind::sendTimeout) {
                         enter(sent >= total && total > 0 ? NetErrorKind::receiveTimeout
                                                          : NetErrorKind::sendTimeout);
                       }
                     });
    // Each arrival restarts the receive limit, so it bounds the silence between pieces and not the
    // whole download; a long body passes as long as it keeps coming.
    const auto arrived = [this] {
      connected();
      enter(NetErrorKind::receiveTimeout);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &context_, arrived);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &context_, arrived);
    QObject::connect(reply, &QNetworkReply::readyRead, &context_, arrived);
    // The connect clock starts after the request was handed to the manager, so the host name
    // lookup counts towards it too.
    enter(NetErrorKind::connectionTimeout);
  }

  std::optional<NetErrorKind> expired() const { return expired_; }
  void stop() { timer_.stop(); }

 private:
  // Several signals may be the first sign of a connection. The phase test lets the first one act
  // and makes later calls harmless.
  void connected() {
    if (phase_ == NetErrorKind::connectionTimeout) {
      enter(uploads_ ? NetErrorKind::sendTimeout : NetErrorKind::receiveTimeout);
    }
  }
  // Starts (or restarts) the time-out of `phase`.
  void enter(NetErrorKind phase) {
    // The timer's handler reads phase_, so it must match the limit being started. Starting a
    // running QTimer restarts it, and a limit of zero fires at once instead of meaning no limit.
    phase_ = phase;
    const auto limit = phase == NetErrorKind::connectionTimeout ? timeouts_.connect
                       : phase == NetErrorKind::sendTimeout     ? timeouts_.send
                                                                : timeouts_.receive;
    timer_.start(limit);
  }

  // Not owned; fetch keeps the reply alive longer than the watch.
  QNetworkReply* reply_;
  Timeouts timeouts_;
  bool uploads_;
  // Receiver of the connections above: when it dies with the watch, Qt cuts them, so no lambda
  // runs with a dangling this.
  QObject context_;
  QTimer timer_;
  NetErrorKind phase_ = NetErrorKind::connectionTimeout;
  std::optional<NetErrorKind> expired_;
};

std::string timeoutText(NetErrorKind kind, const Timeouts& timeouts) {
  switch (kind) {
    case NetErrorKind::connectionTimeout:
      return "the connection was not made within " + dump::formatDuration(timeouts.connect);
    case NetErrorKind::sendTimeout:
      return "the request was not sent within " + dump::formatDuration(timeouts.send);
    // Stands for receiveTimeout, the one phase left, since expired_ holds nothing but a phase of
    // the watch.
    default:
      return "the answer did not arrive within " + dump::formatDuration(timeouts.receive);
  }
}

QHttpMultiPart* multipart(const FormData& form, QObject* parent) {
  auto* parts = new QHttpMultiPart(QHttpMultiPart::FormDataType, parent);
  for (const auto& [name, value] : form.fields) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QString("form-data; name=\"%1\"").arg(QString::fromStdString(name)));
    part.setBody(bytes(value));
    parts->append(part);
  }
  for (const auto& file : form.files) {
    QHttpPart part;
    // The two-argument arg fills both places in one pass, so a field name containing "%2" is not
    // itself replaced.
    part.setHeader(
        QNetworkRequest::ContentDispositionHeader,
        QString("form-data; name=\"%1\"; filename=\"%2\"")
            .arg(QString::fromStdString(file.field), QString::fromStdString(file.fileName)));
    part.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(file.contentType));
    part.setBody(bytes(file.bytes));
    parts->append(part);
  }
  return parts;
}

}  // namespace

std::string_view kindName(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::connectionTimeout:
      return "connectionTimeout";
    case NetErrorKind::sendTimeout:
      return "sendTimeout";
    case NetErrorKind::receiveTimeout:
      return "receiveTimeout";
    case NetErrorKind::badCertificate:
      return "badCertificate";
    case NetErrorKind::badResponse:
      return "badResponse";
    case NetErrorKind::cancel:
      return "cancel";
    case NetErrorKind::connectionError:
      return "connectionError";
    case NetErrorKind::unknown:
      break;
  }
  return "unknown";
}

std::optional<std::string> Answer::header(std::string_view name) const {
  // The first match wins, and the value is returned as a copy that does not depend on the Answer's
  // lifetime.
  for (const auto& [key, value] : headers) {
    if (dump::equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

NetError::NetError(NetErrorKind kind, const std::string& text, std::optional<Answer> answer)
    : std::runtime_error("NetError [" + std::string(kindName(kind)) + "]: " + text),
      kind_(kind),
      answer_(std::move(answer)) {}

// The setting is read at the first call, so a later change of the CA file does not reach this
// client.
DioManager& DioManager::instance() {
  // Lives for the whole process, like the application's other singletons.
  static DioManager* const manager = new DioManager(NetUrl::settings().trustedCaFile);
  return *manager;
}

DioManager::DioManager(std::string trustedCaFile)
    : manager_(std::make_unique<QNetworkAccessManager>()),
      ssl_(QSslConfiguration::defaultConfiguration()) {
  ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!trustedCaFile.empty()) {
    // FixedString takes the path literally; characters such as "*" or "[" in it are no wildcards.
    const auto certificates =
        QSslCertificate::fromPath(QString::fromStdString(trustedCaFile), QSsl::Pem,
                                  QSslCertificate::PatternSyntax::FixedString);
    if (certificates.isEmpty()) {
      // Construction does not throw. The text is kept and makes each fetch fail, so a wrong CA
      // file shows up as a clear error and not as a later handshake failure.
      trustError_ = "the trusted CA file " + trustedCaFile + " holds no certificate";
    } else {
      ssl_.addCaCertificates(certificates);
    }
  }
}

// Defined here because the header merely declares QNetworkAccessManager, and the unique_ptr needs
// the full type to delete it.
DioManager::~DioManager() = default;

// Takes the request by value, so the coroutine owns it across the suspension. Errors, even those
// raised before anything is sent, reach the caller when it awaits the task.
QCoro::Task<Answer> DioManager::fetch(HttpRequest request) {
  if (!trustError_.empty()) throw NetError(NetErrorKind::unknown, trustError_);
  QUrl url(QString::fromStdString(request.url));
  // QUrl accepts relative text such as "host/path" as valid, so scheme and host are asked for
  // separately.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    throw NetError(NetErrorKind::unknown, "not a URL: " + request.url);
  }
  if (request.query) {
    // Starts from the query already in the URL and appends: "?a=1" with the pair a, 2 gives
    // "?a=1&a=2". Without request.query the URL's own query stays untouched.
    QUrlQuery query(url);
    for (const auto& [name, value] : *request.query) {
      query.addQueryItem(
          QString::fromStdString(encodeQueryValue(name, QueryRule::unreservedOnly)),
          QString::fromStdString(encodeQueryValue(value, QueryRule::unreservedOnly)));
    }
    url.setQuery(query);
  }
  QNetworkRequest wire(url);
  wire.setSslConfiguration(ssl_);
  // Set before the request's own headers, because setRawHeader replaces an earlier value: a
  // caller's "accept-language" wins over the default.
  wire.setRawHeader("accept-language", bytes(std::string(kDefaultAcceptLanguage)));
  for (const auto& [name, value] : request.headers) wire.setRawHeader(bytes(name), bytes(value));
  logRequest(request);

  QNetworkReply* sent = nullptr;
  const QByteArray verb = bytes(request.method);
  bool uploads = false;
  if (const auto* form = std::get_if<FormData>(&request.body)) {
    auto* parts = multipart(*form, nullptr);
    sent = manager_->sendCustomRequest(wire, verb, parts);
    // The parts must outlive the upload; as a child of the reply they are deleted together with
    // it.
    parts->setParent(sent);
    uploads = true;
  } else {
    QByteArray payload;
    if (const auto* textBody = std::get_if<std::string>(&request.body)) {
      payload = bytes(*textBody);
    } else if (const auto* json = std::get_if<Json>(&request.body)) {
      payload = bytes(json->dump());
    }
    // An empty text body still counts as an upload; monostate alone means no body.
    uploads = !std::holds_alternative<std::monostate>(request.body);
    if (uploads) {
      // Applies to text bodies as well as JSON and, coming after the header loop, replaces a
      // content type given by the caller.
      wire.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
      sent = manager_->sendCustomRequest(wire, verb, payload);
    } else if (request.method == "GET") {
      sent = manager_->get(wire);
    } else if (request.method == "HEAD") {
      sent = manager_->head(wire);
    } else {
      sent = manager_->sendCustomRequest(wire, verb);
    }
  }
  // The coroutine may resume inside the reply's own finished signal, so the reply must not be
  // deleted on the spot. Declared before the watch, it is also released after it.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
      sent, [](QNetworkReply* r) { r->deleteLater(); });
  RequestWatch watch(reply.get(), request.timeouts, uploads);
  if (!reply->isFinished()) {
    auto finished = qCoro(reply.get()).waitForFinished();
    co_await std::move(finished);
  }
  watch.stop();

  // Both conditions are needed: the abort is queued, so the reply may finish by itself after the
  // timer fired. Its error is then not a cancel, and the real outcome counts.
  if (const auto expired = watch.expired();
      expired && reply->error() == QNetworkReply::OperationCanceledError) {
    throw logged(request.url, NetError(*expired, timeoutText(*expired, request.timeouts)));
  }
  Answer answer;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) answer.status = status.toInt();
  for (const auto& [name, value] : reply->rawHeaderPairs()) {
    answer.headers.emplace_back(text(name), text(value));
  }
  answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
  answer.body = reply->readAll();
  const auto error = reply->error();
  // A connection lost halfway through a body raises connectionError even if a status 200 had
  // arrived, so a truncated body is never returned as an answer.
  if (!isAnswerError(error) || (error != QNetworkReply::NoError && !answer.status)) {
    throw logged(request.url, NetError(transportKind(error), reply->errorString().toStdString()));
  }
  logAnswer(request.url, answer);
  if (answer.status && (*answer.status < 200 || *answer.status > 299)) {
    // Copied first, because the order in which the arguments below are evaluated is not fixed and
    // one of them moves the answer away.
    const int code = *answer.status;
    throw NetError(NetErrorKind::badResponse, "the answer has the status " + std::to_string(code),
                   std::move(answer));
  }
  co_return answer;
}

}  // namespace appcore::network
