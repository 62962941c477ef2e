/*
 * Starts, reloads and stops the connection on request of the UI library, and tells it whether the
 * connection is on. Each command picks its texts and wraps one queue call of the daemon client;
 * runConnectionCommand runs that call and turns its completion into a log record and a reply. A
 * null exception pointer means success throughout.
 */
#include "AppDelegate/app_delegate.hpp"
#include "AppDelegate/channel_values.hpp"

// The connection commands of the channel: thin turns of a call into an operation of the daemon
// client and of its outcome into one reply.
namespace zyvra::runner {

using logger_kit::Level;

namespace {

// The error must not be null, since rethrowing a null pointer is undefined; the caller checks that
// first. HelperError is tried before std::exception so that its localized text is used.
std::string descriptionOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HelperError& e) {
    return e.localizedDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void AppDelegate::runConnectionCommand(const CommandTexts& texts, QueuedOperation operation,
                                       MethodResult result) {
  // Held strongly by the completion, which may run long after this method has returned. The texts
  // are copied too, and their views point at string literals, so they stay valid until then.
  auto self = shared_from_this();
  auto answer = [self, texts, result](std::exception_ptr error) {
    if (!error) {
      self->log(Level::info, texts.routine, std::string(texts.success));
      result.success(true);
      return;
    }
    const std::string description = descriptionOf(error);
    self->log(Level::error, texts.routine, std::string(texts.failurePrefix) + description);
    result.error(std::string(texts.code), std::string(texts.message), description);
  };
  const auto helper = parts_.helperManager;
  if (!helper) {
    // A missing daemon client takes the same path as a failed operation, so the UI library gets
    // the command's usual error code, only at once and on the calling thread.
    answer(std::make_exception_ptr(HelperError(HelperError::Kind::helperProxyCreateFailed)));
    return;
  }
  // Queued and answered from the queue's completion: no thread waits for the daemon client.
  operation(*helper, std::move(answer));
}

void AppDelegate::startConnectWithArguments(const Arguments& arguments, MethodResult result) {
  static constexpr CommandTexts kTexts{
      "startConnect(withArguments:result:)", "start connect successs",
      "start connect failed: ", "START_CONNET_FAILED", "Start connect failed"};
  log(Level::info, kTexts.routine, "UI startConnect");
  std::optional<nlohmann::json> config;
  // Only a map is converted; absent arguments or another type leave the config empty, and the
  // start is queued all the same.
  if (arguments && arguments->asMap()) config = toJson(*arguments);
  runConnectionCommand(
      kTexts,
      [config = std::move(config)](HelperManager& helper, HelperManager::Done done) {
        helper.queueStart(config, std::move(done));
      },
      std::move(result));
}

void AppDelegate::updateConnectWithArguments(const Arguments& arguments, MethodResult result) {
  static constexpr CommandTexts kTexts{
      "updateConnect(withArguments:result:)", "update connect successs",
      "update connect failed: ", "UPDATE_CONNET_FAILED", "Update connect failed"};
  log(Level::info, kTexts.routine, "UI updateConnect");
  std::optional<std::string> config;
  // A reload takes its config as a string, unlike the map of a start; anything else is passed on
  // as nullopt.
  if (arguments && arguments->asString()) config = *arguments->asString();
  runConnectionCommand(
      kTexts,
      [config = std::move(config)](HelperManager& helper, HelperManager::Done done) {
        helper.queueReload(config, std::move(done));
      },
      std::move(result));
}

void AppDelegate::closeConnectWithArguments(const Arguments&, MethodResult result) {
  static constexpr CommandTexts kTexts{
      "closeConnect(withArguments:result:)", "close connect successs",
      "close connect failed: ", "CLOSE_CONNET_FAILED", "Close connect failed"};
  log(Level::info, kTexts.routine, "UI closeConnect");
  runConnectionCommand(
      kTexts,
      [](HelperManager& helper, HelperManager::Done done) { helper.queueStop(std::move(done)); },
      std::move(result));
}

void AppDelegate::getConnectResultWithArguments(const Arguments&, MethodResult result) {
  log(Level::info, "getConnectResult(withArguments:result:)", "UI getConnectResult");
  const auto& helper = parts_.helperManager;
  // Without a daemon client, or in any status other than on, the answer is false rather than an
  // error.
  result.success(helper && helper->vpnStatus() == VPNStatus::on);
}

}  // namespace zyvra::runner
