/*
 * Turns method arguments into HTTP calls and hands them to the shared NetClient. A method fills a
 * request entity, query or form, appends its endpoint path to base_ and awaits the NetResponse.
 * Calls that need the signed-in user get fresh headers from tokenOptions, while ticket calls and
 * logout also pass a scaled time-out. Uploads read their files into memory first, and a read
 * failure comes back as a NetResponse through notSent instead of an exception. The group-rule and
 * pick-up-point calls go one step further and unwrap the answer with objectDataOrToast.
 */
#include "network/request/api_classes.hpp"

#include <QCryptographicHash>
#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "components/utils/device_info.hpp"
#include "config/user_utils.hpp"
#include "entities/request_entities.hpp"
#include "global/log_utils.hpp"
#include "network/query_encoding.hpp"
#include "network/screen_services.hpp"
#include "platform/device_utils.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::network {
namespace {

constexpr std::string_view kDataIsNull = "networkDataIsNull";
constexpr std::string_view kDeviceType = "mac";

// A function-local static exists from its first use, whatever the initialization order of other
// files. It is atomic because calls may read the factor on one thread while it is set on another.
std::atomic<double>& timeoutScale() {
  static std::atomic<double> scale{1.0};
  return scale;
}

// Reads the stored token at each call, so a new sign-in takes effect on the next request. A token
// that is passed in wins, even when it is empty, which lets getUserInfo ask with a token that is
// not stored.
Options tokenOptions(std::optional<std::string> token = std::nullopt) {
  return Options{{{"x-token", token ? *token : config::UserUtils::getToken()}}};
}

// The data of a success whose body is an object that reads as `Entity`. Anything else toasts:
// the answer's message for a failure or a body that is no object, the empty-data text when the
// object does not read.
template <typename Entity>
auto objectDataOrToast(const NetResponse& response) -> decltype(Entity{}.data) {
  // The order matters: data is tested before it is dereferenced. A missing msg becomes an empty
  // toast text.
  if (!(response.isSuccess() && response.data && response.data->is_object())) {
    ScreenServices::current().showToast(response.msg.value_or(""));
    return std::nullopt;
  }
  decltype(Entity{}.data) data;
  // A parse exception leaves data empty, so a malformed object and one without data end in the
  // same toast below and the exception never reaches the caller.
  try {
    data = Entity::fromJson(*response.data).data;
  } catch (const std::exception&) {
  }
  if (!data) ScreenServices::current().showToast(tr(kDataIsNull));
  return data;
}

// The member pointer selects which field to read, so one helper serves both email and uuid. No
// user record and an unset field both give an empty string, and callers cannot tell them apart.
std::string userField(std::optional<std::string> entities::UserInfoResponseData::*field) {
  const auto& record = config::UserUtils::userModule().value();
  if (!record) return "";
  return ((*record).*field).value_or("");
}

// A file's bytes; raises std::runtime_error naming it.
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream-buffer iterators copy raw bytes without skipping white space, which formatted
  // extraction would do and so corrupt a zip or an image. An empty file gives an empty string, not
  // an error.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decides by the extension alone and never opens the file: "photo.JPG" is lowered to ".jpg" and
// gives "image/jpeg", while ".gif" or no extension gives the generic binary type.
std::string imageType(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

// Loads the whole file at once and sends only its last path component as the name. Errors from
// readBytes pass through, so callers build parts inside a try block.
FormFile filePart(std::string field, const std::filesystem::path& path, std::string type) {
  return FormFile{std::move(field), path.filename().string(), std::move(type), readBytes(path)};
}

// A call that failed before it was sent, in the shape of a transport failure.
NetResponse notSent(const std::string& why) {
  NetResponse response;
  response.msg = tr("networkError") + "\n" + why;
  return response;
}

// Each Api type gets its own static, built on first use and never destroyed, so the returned
// reference stays valid during shutdown. The base URL is captured at that moment: NetUrl must be
// set up before the first instance() call, and later changes to it do not reach an existing
// object.
template <class Api>
Api& sharedApi(std::string_view section) {
  static Api* const api = new Api(NetUrl::baseUrl() + std::string(section), NetClient::instance());
  return *api;
}

}  // namespace

std::string queryValue(std::string_view value) {
  return network::encodeQueryValue(value, network::QueryRule::backEnd);
}

// Multiplies as a double and drops the fraction: 15000 ms at a factor of 0.01 gives 150 ms, and 15
// ms at 0.01 gives 0.
std::chrono::milliseconds ApiTimeouts::scaled(std::chrono::milliseconds value) {
  return std::chrono::milliseconds(static_cast<long long>(value.count() * timeoutScale().load()));
}

// Zero, negative and NaN factors fail the comparison and restore the normal scale of 1.0.
void ApiTimeouts::setScale(double factor) { timeoutScale() = factor > 0 ? factor : 1.0; }

namespace {
std::optional<CallSettings>& callSettings() {
  static std::optional<CallSettings> settings;
  return settings;
}
}  // namespace

void CallSettings::init(CallSettings settings) {
  // Checked before the assignment, so a second call throws and leaves the first settings in force.
  if (callSettings()) throw std::logic_error("CallSettings.init called twice");
  callSettings() = std::move(settings);
}

const CallSettings& CallSettings::current() {
  // A static empty object gives callers a valid reference before init. Both arms of the
  // conditional are lvalues, so no temporary copy is made. A reference taken before init keeps
  // showing the empty settings, so fetch it again instead of storing it.
  static const CallSettings none;
  return callSettings() ? *callSettings() : none;
}

std::string NetUrl::baseWsUrl() {
  if (!CallSettings::current().websocketUrl.empty()) return CallSettings::current().websocketUrl;
  std::string host = NetUrl::settings().apiOrigin;
  if (const auto scheme = host.find("://"); scheme != std::string::npos) {
    host = host.substr(scheme + 3);
  }
  return "wss://" + host + "/websocket/ws";
}

std::string NetUrl::signInH5() { return CallSettings::current().webSignInUrl; }

// --- BaseApi

BaseApi& BaseApi::instance() { return sharedApi<BaseApi>(kSection); }

// Parameters are taken by value because the coroutine suspends for the device id before it uses
// them; references could dangle by then.
QCoro::Task<NetResponse> BaseApi::signUp(std::string email, std::string password,
                                         std::string verifyCode) {
  auto idCall = platform::DeviceUtils::getDeviceId();
  std::string deviceCode = co_await std::move(idCall);
  entities::SignUpRequestEntity body;
  body.deviceCode = std::move(deviceCode);
  body.email = std::move(email);
  body.password = std::move(password);
  body.verifyCode = std::move(verifyCode);
  auto call = client_.post(base_ + "/register/check", body.toJson().dump());
  NetResponse response = co_await std::move(call);
  co_return response;
}

QCoro::Task<NetResponse> BaseApi::sendSignUpCode(std::string email) {
  entities::SendEmailCodeEntity body;
  body.email = std::move(email);
  auto call = client_.post(base_ + "/register/email/sendCode", body.toString());
  NetResponse response = co_await std::move(call);
  co_return response;
}

QCoro::Task<NetResponse> BaseApi::signIn(std::string email, std::string password) {
  entities::SignInRequestEntity body;
  body.password = std::move(password);
  body.username = std::move(email);
  auto call = client_.post(base_ + "/V2Login", body.toString());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// Gathers the device's id, name and system one after another, then posts them with the base token
// in the body. An exception from a device lookup leaves through the task, before anything is sent.
QCoro::Task<NetResponse> BaseApi::getLogicToken(std::string token, std::string flag) {
  auto idCall = platform::DeviceUtils::getDeviceId();
  std::string deviceCode = co_await std::move(idCall);
  auto nameCall = platform::DeviceUtils::getDeviceName();
  std::string deviceName = co_await std::move(nameCall);
  auto osCall = platform::DeviceUtils::getDeviceOs();
  std::string deviceOs = co_await std::move(osCall);
  entities::GetTokenRequestEntity body;
  // Copied, not moved, because the same id is used again for fcmToken below.
  body.deviceCode = deviceCode;
  body.deviceName = std::move(deviceName);
  body.deviceOs = std::move(deviceOs);
  body.deviceType = std::string(kDeviceType);
  body.flag = std::move(flag);
  body.token = std::move(token);
  body.fcmToken = deviceCode;  // no push token on this platform
  auto call = client_.post(base_ + "/V2GetToken", body.toString());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// Identifies the session by device id and user fields in the body, with no token header. The user
// record is read only after both device lookups finish, so it must not be cleared before then, or
// email and userUuid go out empty.
QCoro::Task<NetResponse> BaseApi::logout() {
  auto idCall = platform::DeviceUtils::getDeviceId();
  std::string deviceCode = co_await std::move(idCall);
  auto brandCall = utils::DeviceUtils::getDeviceBrand();
  std::string brand = co_await std::move(brandCall);
  entities::LogoutRequestEntity body;
  body.deviceCode = std::move(deviceCode);
  body.deviceName = std::move(brand);
  body.email = userField(&entities::UserInfoResponseData::email);
  body.phoneNum = "";
  body.userUuid = userField(&entities::UserInfoResponseData::uuid);
  const auto timeout = ApiTimeouts::scaled(ApiTimeouts::kLogout);
  // The empty options and absent query only fill the positions before the time-out argument.
  auto call = client_.post(base_ + "/logout", body.toString(), {}, std::nullopt, timeout);
  NetResponse response = co_await std::move(call);
  co_return response;
}

// --- ClientUserApi

ClientUserApi& ClientUserApi::instance() { return sharedApi<ClientUserApi>(kSection); }

// The base token travels in the body with the device ids, so this works before a device token has
// been stored.
QCoro::Task<NetResponse> ClientUserApi::removeDeviceWithBaseToken(
    std::string token, std::string flag, std::vector<std::int64_t> deviceIds) {
  entities::RemoveDeviceRequestEntity body;
  body.flag = std::move(flag);
  body.token = std::move(token);
  body.deviceIds = std::move(deviceIds);
  auto call = client_.post(base_ + "/V2Offline", body.toString());
  NetResponse response = co_await std::move(call);
  co_return response;
}

QCoro::Task<NetResponse> ClientUserApi::forgetPassword(std::string email, std::string password,
                                                       std::string code) {
  entities::ForgetPasswordRequestEntity body;
  body.code = std::move(code);
  body.email = std::move(email);
  // Encrypts before serializing, so the plain password never enters the request body. Callers must
  // not encrypt it beforehand, or it would be encrypted twice.
  body.password = tools::EncryptUtils::aesEncrypt(password);
  auto call = client_.post(base_ + "/forgetPwd/check", body.toString());
  NetResponse response = co_await std::move(call);
  co_return response;
}

QCoro::Task<NetResponse> ClientUserApi::sendForgetPwdCode(std::string email) {
  entities::SendEmailCodeEntity body;
  body.email = std::move(email);
  auto call = client_.post(base_ + "/forgetPwd/send", body.toString());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// --- DeviceApi

DeviceApi& DeviceApi::instance() { return sharedApi<DeviceApi>(kSection); }

QCoro::Task<NetResponse> DeviceApi::getDeviceList() {
  auto call = client_.get(base_ + "/list", tokenOptions());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// --- BaseClientUserApi

BaseClientUserApi& BaseClientUserApi::instance() { return sharedApi<BaseClientUserApi>(kSection); }

QCoro::Task<NetResponse> BaseClientUserApi::getUserInfo(std::optional<std::string> token) {
  auto call = client_.get(base_ + "/getInfo", tokenOptions(std::move(token)));
  NetResponse response = co_await std::move(call);
  co_return response;
}

// Both passwords enter the body exactly as passed; unlike initPassword, no encryption happens
// here.
QCoro::Task<NetResponse> BaseClientUserApi::modifyPwd(std::string oldPwd, std::string newPwd) {
  entities::ModifyPasswordRequestEntity body;
  body.newPwd = std::move(newPwd);
  body.oldPwd = std::move(oldPwd);
  auto call = client_.post(base_ + "/modifyPwd", body.toString(), tokenOptions());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// The body is empty, so the token header is the only thing in the request that tells which account
// is meant.
QCoro::Task<NetResponse> BaseClientUserApi::deleteAccount() {
  auto call = client_.post(base_ + "/destroyData", Body{}, tokenOptions());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// Only the success flag counts and the answer's data is ignored. A transport failure also gives
// false, so false does not prove that the region is restricted.
QCoro::Task<bool> BaseClientUserApi::checkRegionalAvailability() {
  auto call = client_.get(base_ + "/regionalRestrict/check", tokenOptions());
  const NetResponse response = co_await std::move(call);
  if (response.isSuccess()) co_return true;
  ScreenServices::current().showToast(response.msg.value_or(""));
  co_return false;
}

QCoro::Task<NetResponse> BaseClientUserApi::initPassword(std::string password) {
  entities::InitPasswordRequestEntity body;
  // Takes the plain password and encrypts it here, as forgetPassword does.
  body.password = tools::EncryptUtils::aesEncrypt(password);
  auto call = client_.post(base_ + "/initPwd", body.toString(), tokenOptions());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// --- ReportApi

ReportApi& ReportApi::instance() { return sharedApi<ReportApi>(kSection); }

QCoro::Task<NetResponse> ReportApi::reportLogs(std::string logName) {
  std::filesystem::path archive;
  FormData form;
  Options options = tokenOptions();
  std::string failure;
  // C++ forbids co_await inside a catch handler, so the handler only records the text and the
  // sending happens after it.
  try {
    auto zipCall = global::LogUtils::getLogsZip(logName);
    // Declared outside the try block so that the removal at the end still knows the path when
    // reading or hashing fails.
    archive = co_await std::move(zipCall);
    FormFile file = filePart("file", archive, "application/zip");
    // fromRawData makes a view of file.bytes without copying, so the hash must be taken before
    // file is moved into the form.
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(file.bytes.data(), static_cast<qsizetype>(file.bytes.size())),
        QCryptographicHash::Md5);
    auto idCall = platform::DeviceUtils::getDeviceId();
    std::string deviceCode = co_await std::move(idCall);
    options.headers.emplace_back("kestrom-log-name", logName);
    options.headers.emplace_back("kestrom-devicecode", std::move(deviceCode));
    options.headers.emplace_back("kestrom-log-md5", digest.toHex().toStdString());
    form.files.push_back(std::move(file));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  NetResponse response;
  if (failure.empty()) {
    auto call = client_.post(base_ + "/diagLog/upload", std::move(form), std::move(options));
    response = co_await std::move(call);
  } else {
    response = notSent(failure);
  }
  std::error_code ignored;
  // Runs after the upload has been awaited. The form holds its own bytes, so the file is not
  // needed by then, and the error-code overload keeps a failed removal from replacing the response
  // with an exception.
  if (!archive.empty()) std::filesystem::remove(archive, ignored);  // whatever the outcome
  co_return response;
}

QCoro::Task<NetResponse> ReportApi::feedback(std::string reportEmail, std::string problem,
                                             std::string logTag) {
  entities::FeedbackRequestEntity body;
  body.problem = std::move(problem);
  body.reportEmail = std::move(reportEmail);
  body.logTag = std::move(logTag);
  auto call = client_.post(base_ + "/problem/add", body.toString(), tokenOptions());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// --- WorkTicketApi (declared with the unread query)

QCoro::Task<NetResponse> WorkTicketApi::create(std::string feedbackContent, std::string email,
                                               std::filesystem::path zip,
                                               std::vector<std::filesystem::path> images,
                                               std::int64_t zipConsume) {
  // Texts go as form fields, zipConsume in decimal. The target URL is made by cutting
  // kSection.size() characters off base_, so base_ must end with kSection; with any other ending
  // the cut would fall in the wrong place.
  FormData form;
  form.fields = {{"feedbackContent", std::move(feedbackContent)},
                 {"email", std::move(email)},
                 {"zipConsume", std::to_string(zipConsume)}};
  std::string failure;
  try {
    form.files.push_back(filePart("vFile", zip, "application/zip"));
    // All images share one field name and keep their order. One unreadable image stops the whole
    // ticket, so nothing is sent in part.
    for (const auto& image : images) {
      form.files.push_back(filePart("vImages", image, imageType(image)));
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return notSent(failure);
  // Under the API base, not under this area's segment.
  std::string url = base_.substr(0, base_.size() - kSection.size()) + "/v2/workTicket/create";
  const auto timeout = ApiTimeouts::scaled(ApiTimeouts::kTicket);
  auto call = client_.post(std::move(url), std::move(form), tokenOptions(), std::nullopt, timeout);
  NetResponse response = co_await std::move(call);
  co_return response;
}

// Unlike create, the text and order id go in the query and the form carries only images. An empty
// image list sends a form without files.
QCoro::Task<NetResponse> WorkTicketApi::reply(std::string content, std::int64_t orderId,
                                              std::vector<std::filesystem::path> images) {
  FormData form;
  std::string failure;
  try {
    for (const auto& image : images) {
      form.files.push_back(filePart("dururImage", image, imageType(image)));
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return notSent(failure);
  const auto timeout = ApiTimeouts::scaled(ApiTimeouts::kTicket);
  TextPairs query{{"content", std::move(content)}, {"orderId", std::to_string(orderId)}};
  auto call =
      client_.post(base_ + "/reply", std::move(form), tokenOptions(), std::move(query), timeout);
  NetResponse response = co_await std::move(call);
  co_return response;
}

QCoro::Task<NetResponse> WorkTicketApi::queryDesc(std::int64_t orderId) {
  auto call = client_.get(base_ + "/desc/query", tokenOptions(),
                          TextPairs{{"orderId", std::to_string(orderId)}});
  NetResponse response = co_await std::move(call);
  co_return response;
}

// The order id stays a JSON number here, while queryDesc and reply send it as text. The email
// comes from the stored user and is empty when there is no record.
QCoro::Task<NetResponse> WorkTicketApi::close(std::int64_t orderId) {
  entities::Json body = entities::Json::object();
  body["orderId"] = orderId;
  body["userEmail"] = userField(&entities::UserInfoResponseData::email);
  auto call = client_.post(base_ + "/close", body.dump(), tokenOptions());
  NetResponse response = co_await std::move(call);
  co_return response;
}

QCoro::Task<NetResponse> WorkTicketApi::queryList() {
  auto call = client_.get(base_ + "/list/query", tokenOptions());
  NetResponse response = co_await std::move(call);
  co_return response;
}

// --- GroupRuleApi and PickUpPointApi

GroupRuleApi& GroupRuleApi::instance() { return sharedApi<GroupRuleApi>(kSection); }

// The country is joined to the URL by hand, so it goes through queryValue first; otherwise a
// reserved character such as "&" could split the query.
QCoro::Task<std::optional<entities::GroupRuleResponseData>> GroupRuleApi::getRuleListAsync(
    std::string country) {
  auto call = client_.get(base_ + "/get?country=" + queryValue(country), tokenOptions());
  const NetResponse response = co_await std::move(call);
  // Only an object can be unwrapped; any other success is reported like a refusal.
  co_return objectDataOrToast<entities::GroupRuleResponseEntity>(response);
}

PickUpPointApi& PickUpPointApi::instance() { return sharedApi<PickUpPointApi>(kSection); }

// Follows the same path as getRuleListAsync: an empty result means that the user has already been
// shown a toast, so callers need not show another.
QCoro::Task<std::optional<entities::PickUpPointConfigResponseData>>
PickUpPointApi::getPickUpPointConfigAsync(std::string country) {
  auto call = client_.get(base_ + "/config?country=" + queryValue(country), tokenOptions());
  const NetResponse response = co_await std::move(call);
  co_return objectDataOrToast<entities::PickUpPointConfigResponseEntity>(response);
}

}  // namespace appcore::network
