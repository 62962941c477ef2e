/*
 * Sends back-end calls and folds their outcome into a NetResponse, so callers read a result rather
 * than catch transport errors. The verb methods forward to sendRequest, which passes the token
 * gate, logs the request, awaits the fetch, stores a renewed token and decodes the body. A failure
 * is held until a host lookup has been logged; handleException then turns it into a message,
 * leaving refusals that carry an answer to handleBadResponse, which may sign the user out. The API
 * settings are shared by the whole process, and init must have stored them before settings or
 * baseUrl is read.
 */
#include "network/net_client.hpp"

#include <QCoroFuture>
#include <QFuture>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>
#include <QTimer>
#include <QUrl>
#include <array>
#include <exception>
#include <iostream>
#include <regex>

#include "config/user_utils.hpp"
#include "entities/account_entities.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "network/net_dump.hpp"
#include "network/screen_services.hpp"
#include "network/token_gate.hpp"
#include "tools/analytics/event_utils.hpp"

namespace appcore::network {
namespace {

// sendRequest awaits the lookup after a failure, so a failed call can reach its caller this much
// later.
constexpr std::chrono::milliseconds kLookupLimit{5'000};
constexpr std::string_view kNetworkError = "networkError";
constexpr std::string_view kTimeOut = "timeOut";

// Matched whole and with case by handleSpecialErrorCode.
constexpr std::array<std::string_view, 7> kSignOutCodes = {
    "BLACK_TOKEN",         "ERR_TOKEN_EXPIRED", "ERR_INVALID_TOKEN",    "ERR_ABNORMAL_TOKEN",
    "ERR_TOKEN_NOT_EXIST", "PWD_HAS_MODIFIED",  "ERR_ACCOUNT_NOT_EXIST"};
constexpr std::string_view kCountryBlacklist = "ERR_COUNTRY_BLACKLIST";

// Built on first use, so static initialization order does not matter. An empty optional means init
// has not succeeded yet, which init and settings both test.
std::optional<ApiSettings>& apiSettings() {
  static std::optional<ApiSettings> settings;
  return settings;
}

// A log failure must stay here: sendRequest calls this inside its try, where a throw would fail
// the request, and again at its end, where a throw would reach the caller.
void writeDump(const std::string& text) {
  try {
    global::LoggerManager::instance().writeOperationLog(text, true);
  } catch (const std::exception& error) {
    std::clog << "network: a dump was not logged: " << error.what() << "\n";
  }
}

// Replaces the first entry of that name in place, else appends. Names are compared with case, so a
// different spelling adds a second entry.
void setHeader(TextPairs& headers, const std::string& name, std::string value) {
  for (auto& [key, current] : headers) {
    if (key == name) {
      current = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

// Returns a copy, so the value stays valid when setHeader later changes the same list.
std::optional<std::string> headerValue(const TextPairs& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void raiseNetworkErrorEvent(const std::string& url, const std::string& parameters,
                            const std::string& response) {
  // Not awaited: the event goes on by itself.
  auto event = tools::analytics::EventUtils::setNetworkErrorEvent(url, parameters, response);
}

// The body as data: JSON when the answer says so, else its text.
std::optional<Json> decodeBody(const Answer& answer) {
  // A 204 with no body is therefore a success whose data is none, not a parse failure.
  if (answer.body.isEmpty()) return std::nullopt;
  const std::string text(answer.body.constData(), answer.body.size());
  if (answer.contentType.find("json") != std::string::npos) {
    // The false argument turns parser exceptions off; bad JSON comes back as a discarded value and
    // is raised here as a NetError instead.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
      throw NetError(NetErrorKind::unknown, "the answer's JSON does not parse");
    }
    return parsed;
  }
  return Json(text);
}

// A refusal of the back end: its envelope decides.
NetResponse handleBadResponse(const Answer& answer, const std::string& url,
                              const std::string& parameters) {
  NetResponse result;
  std::optional<Json> body;
  try {
    body = decodeBody(answer);
    const auto envelope = entities::BaseResponseEntity::fromJson(body.value_or(Json()));
    // Runs before the envelope's other fields are checked, so a sign-out code takes effect even
    // when msg or success is absent.
    handleSpecialErrorCode(*envelope.code);
    const std::string envelopeText = envelope.toString();  // raises when msg or success lack
    raiseNetworkErrorEvent(url, parameters, envelopeText);
    result.code = *envelope.code;
    // toString has already raised if msg was missing, so there is a value to read here.
    result.msg = *envelope.msg;
    result.data = std::move(body);
  } catch (const std::exception& error) {
    // Starts afresh, leaving code and data none: the caller sees a failure without a back-end
    // code, with the error's own text as msg.
    result = NetResponse{};
    result.msg = error.what();
  }
  return result;
}

// Rethrows the stored failure to choose by its type. Each path that reaches the end must have set
// msg, because the event reads it; a refusal with an answer returns early since handleBadResponse
// raises its own event.
NetResponse handleException(std::exception_ptr failure, const std::string& url,
                            const std::string& parameters) {
  NetResponse result;
  try {
    std::rethrow_exception(failure);
  } catch (const NetError& error) {
    switch (error.kind()) {
      case NetErrorKind::connectionTimeout:
      case NetErrorKind::sendTimeout:
      case NetErrorKind::receiveTimeout:
        result.msg = tr(kNetworkError) + "(" + tr(kTimeOut) + ")";
        break;
      case NetErrorKind::badCertificate:
      case NetErrorKind::cancel:
      case NetErrorKind::connectionError:
        result.msg = tr(kNetworkError) + "（" + std::string(kindName(error.kind())) + "）";
        break;
      case NetErrorKind::badResponse:
        if (error.answer()) return handleBadResponse(*error.answer(), url, parameters);
        result.msg = tr(kNetworkError) + "（errorCode=）";
        break;
      case NetErrorKind::unknown:
        result.msg = tr(kNetworkError);
        break;
    }
  } catch (const std::exception& error) {
    // A repeated "New-Token", for example, gives the translated network error, a line break, then
    // the text thrown in sendRequest.
    result.msg = tr(kNetworkError) + "\n" + error.what();
  } catch (...) {
    result.msg = tr(kNetworkError) + "\nunknown failure";
  }
  raiseNetworkErrorEvent(url, parameters, *result.msg);
  return result;
}

// Items a and b give "[a, b]"; an empty list, as after a failed lookup, gives "[]".
std::string listText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  return text + "]";
}

}  // namespace

void NetUrl::init(ApiSettings settings) {
  if (apiSettings()) throw std::logic_error("NetUrl.init called twice");
  // Checked before anything is stored, so after a refused origin init can still be called with a
  // valid one.
  if (!isApiOrigin(settings.apiOrigin)) {
    throw std::invalid_argument("the API origin \"" + settings.apiOrigin +
                                "\" is not https://host[:port] without a trailing slash");
  }
  apiSettings() = std::move(settings);
}

const ApiSettings& NetUrl::settings() {
  if (!apiSettings()) throw std::logic_error("the API settings read before NetUrl.init");
  return *apiSettings();
}

bool NetUrl::isApiOrigin(const std::string& origin) {
  static const std::regex form(R"(https://([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?)");
  return std::regex_match(origin, form);
}

std::string NetUrl::baseUrl() { return settings().apiOrigin + std::string(kApiPath); }

QCoro::Task<std::vector<std::string>> Utils::lookup(std::string url) {
  const QUrl parsed(QString::fromStdString(url));
  const QString host = parsed.host();
  if (!parsed.isValid() || host.isEmpty()) co_return std::vector<std::string>{};

  // QPromise can only be moved, while settle is copied into two callbacks; shared ownership lets
  // both copies reach one promise and one flag.
  auto promise = std::make_shared<QPromise<QList<QHostAddress>>>();
  auto settled = std::make_shared<bool>(false);
  QFuture<QList<QHostAddress>> future = promise->future();
  promise->start();
  // The resolver and the timer race, and the first to call wins; the flag keeps the loser from
  // adding a result to a finished promise.
  const auto settle = [promise, settled](QList<QHostAddress> addresses) {
    if (*settled) return;
    *settled = true;
    promise->addResult(std::move(addresses));
    promise->finish();
  };
  // Receiver of both callbacks, living in the coroutine's frame: they run on its thread, and its
  // destruction disconnects them once the lookup is over.
  QObject context;
  const int id = QHostInfo::lookupHost(host, &context, [settle](const QHostInfo& info) {
    settle(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
  });
  QTimer limit;
  limit.setSingleShot(true);
  // On time-out the pending lookup is dropped and an empty list ends the wait below.
  QObject::connect(&limit, &QTimer::timeout, &context, [settle, id] {
    QHostInfo::abortHostLookup(id);
    settle({});
  });
  limit.start(kLookupLimit);
  auto waiting = qCoro(future).waitForFinished();
  const QList<QHostAddress> addresses = co_await std::move(waiting);
  std::vector<std::string> found;
  for (const auto& address : addresses) found.push_back(address.toString().toStdString());
  co_return found;
}

// Codes outside the two groups change nothing, so any refusal's code can be passed in.
void handleSpecialErrorCode(const std::string& code) {
  auto& state = global::GlobalState::instance();
  for (const auto signOutCode : kSignOutCodes) {
    if (code == signOutCode) {
      state.signState = global::SignState::signOut();
      return;
    }
  }
  if (code == kCountryBlacklist) {
    state.signState = global::SignState::signOut();
    ScreenServices::current().showDialog(
        ShownDialog{"NotAvailableUseView", /*backDismiss=*/false, /*clickMaskDismiss=*/false});
  }
}

// Never deleted, so the client object outlasts the destruction of statics at exit.
NetClient& NetClient::instance() {
  static NetClient* const client = new NetClient(DioManager::instance());
  return *client;
}

QCoro::Task<NetResponse> NetClient::get(std::string url, Options options,
                                        std::optional<TextPairs> queryParameters) {
  return sendRequest("GET", std::move(url), std::move(queryParameters), Body{}, std::move(options),
                     std::nullopt);
}

QCoro::Task<NetResponse> NetClient::post(std::string url, Body data, Options options,
                                         std::optional<TextPairs> queryParameters,
                                         std::optional<std::chrono::milliseconds> timeout) {
  return sendRequest("POST", std::move(url), std::move(queryParameters), std::move(data),
                     std::move(options), timeout);
}

QCoro::Task<NetResponse> NetClient::del(std::string url, Body data, Options options) {
  return sendRequest("DELETE", std::move(url), std::nullopt, std::move(data), std::move(options),
                     std::nullopt);
}

// Goes straight to the fetch, past the token gate, the dumps and the error event. A NetError that
// carries a 404 answer yields 404, one without an answer yields -1; other exceptions reach the
// caller.
QCoro::Task<int> NetClient::getResponseCode(std::string url) {
  HttpRequest request{"HEAD", std::move(url), std::nullopt, Body{}, {}, dio_.defaults()};
  try {
    auto fetch = dio_.fetch(std::move(request));
    const Answer answer = co_await std::move(fetch);
    co_return answer.status.value_or(-1);
  } catch (const NetError& error) {
    co_return error.answer() && error.answer()->status ? *error.answer()->status : -1;
  }
}

// Parameters are taken by value because the coroutine outlives the call expression and reads them
// after suspending.
QCoro::Task<NetResponse> NetClient::sendRequest(std::string method, std::string url,
                                                std::optional<TextPairs> queryParameters, Body data,
                                                Options options,
                                                std::optional<std::chrono::milliseconds> timeout) {
  // Each request holds its own time-outs; nothing shared is changed.
  Timeouts timeouts = dio_.defaults();
  // Zero or a negative value keeps the defaults; 30 s sets connect, send and receive to 30 s each.
  if (timeout && timeout->count() > 0) timeouts = Timeouts{*timeout, *timeout, *timeout};
  const std::string parameters = queryParameters ? dump::pairsText(*queryParameters) : "null";

  // A call carrying the token is in flight under the gate: a renewal waits for its answer, and
  // one under way makes it wait and leave with the new token instead of the one it was given.
  TokenGate::Pass pass;
  // A renewal's own call must set holdsTokenGate, or it would wait for the renewal it belongs to.
  if (const auto carried = headerValue(options.headers, "x-token");
      carried && !carried->empty() && !options.holdsTokenGate) {
    // Read before the wait and compared after it, so only the signed-in user's token is swapped.
    // With A stored, a call carrying A leaves with B if a renewal stored B meanwhile; a call
    // carrying C keeps C.
    const std::string given = config::UserUtils::getToken();
    auto entering = TokenGate::instance().enter();
    pass = co_await std::move(entering);
    if (*carried == given) setHeader(options.headers, "x-token", config::UserUtils::getToken());
  }

  std::string responseDump;
  NetResponse result;
  // Kept for after the try block, because a catch handler may not contain co_await and the lookup
  // needs one.
  std::exception_ptr failure;
  try {
    // Replaces an "accept-language" entry given by the caller.
    setHeader(options.headers, "accept-language", ScreenServices::current().currentLocale());
    std::string requestDump = "*** Request ***\n";
    requestDump += "uri: " + url + "\n";
    requestDump += "method: " + method + "\n";
    requestDump += "requestDate: " + dump::nowMillis() + "\n";
    requestDump += "connectTimeout: " + dump::formatDuration(timeouts.connect) + "\n";
    requestDump += "sendTimeout: " + dump::formatDuration(timeouts.send) + "\n";
    requestDump += "receiveTimeout: " + dump::formatDuration(timeouts.receive) + "\n";
    requestDump += "headers: " + dump::headersText(options.headers) + "\n";
    requestDump += "data: " + dump::bodyText(data) + "\n";
    writeDump(requestDump);  // before the request leaves, so a call that never ends leaves it

    // Tested after the dump is written, so a refused method is still logged; the throw takes the
    // ordinary failure path.
    if (method != "GET" && method != "POST" && method != "DELETE") {
      throw std::runtime_error(tr(kNetworkError) + "(no response)");
    }
    // The body can be moved since its dump is already taken; url is copied because the dumps and
    // failure handling still use it.
    HttpRequest request{method, url, queryParameters, std::move(data), options.headers, timeouts};
    auto fetch = dio_.fetch(std::move(request));
    const Answer answer = co_await std::move(fetch);

    responseDump += "*** Response ***\n";
    responseDump += "uri: " + url + "\n";
    responseDump += "responseDate: " + dump::nowMillis() + "\n";

    // Comes before the status check and the decoding, so an unreadable body does not lose the new
    // token.
    if (const auto newToken = answer.header("New-Token")) {
      // Qt joins the values of a repeated field with ", "; a token never holds a comma.
      if (newToken->find(',') != std::string::npos) {
        throw std::runtime_error("the answer carries \"New-Token\" more than once");
      }
      config::UserUtils::refreshToken(*newToken);
    }

    if (answer.status && *answer.status >= 200 && *answer.status <= 299) {
      result.code = "success";
      result.msg = "";
      // A decoding error leaves through the catch below, and handleException's result then
      // replaces the success code set above.
      result.data = decodeBody(answer);
    } else {
      // An answer without a status: the answer check fails, without request parameters.
      result = handleException(std::make_exception_ptr(std::runtime_error(
                                   tr(kNetworkError) + "(handle response error)")),
                               url, "");
    }
    responseDump +=
        "statusCode: " + (answer.status ? std::to_string(*answer.status) : "null") + "\n";
    responseDump += "headers: " + dump::headersText(answer.headers) + "\n";
    responseDump += "Response Text:" +
                    dump::maskedText(std::string(answer.body.constData(), answer.body.size())) +
                    "\n";
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string errorText = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      errorText = error.what();
    } catch (...) {
    }
    // Records whether the host name resolves, to tell a name problem from a server one in the log.
    // Refusals thrown by the fetch pass here too.
    auto lookupCall = Utils::lookup(url);
    const std::vector<std::string> addresses = co_await std::move(lookupCall);
    responseDump += "err: " + errorText + "\n";
    responseDump += "lookup:" + listText(addresses) + "\n";
    result = handleException(failure, url, parameters);
  }
  // Reached on success and failure alike; a failure adds its err and lookup lines to whatever was
  // gathered before the throw.
  writeDump(responseDump);
  co_return result;
}

}  // namespace appcore::network
