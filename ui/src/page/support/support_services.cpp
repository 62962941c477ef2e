/*
 * Connects the support pages to the network APIs, dialogs, log store, clipboard, clock and
 * settings through one table of callable members. The page logic calls through shared() and never
 * names those back ends itself, so a member can be exchanged without touching the pages. The
 * lambdas look up their singletons when called, so building the table contacts no API.
 */
#include "page/support/support_services.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <cstdlib>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/update_utils.hpp"
#include "components/utils/utils.hpp"
#include "config/user_utils.hpp"
#include "global/log_utils.hpp"
#include "global/logger_manager.hpp"
#include "network/member_info_api.hpp"
#include "network/request/api_classes.hpp"
#include "network/request/exception_report.hpp"
#include "router/detach.hpp"

namespace appcore::page {
namespace {

// A variable set to the empty string counts as unset and gives the fallback. The value is copied
// because the pointer from getenv may not survive later changes to the environment.
std::string setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

}  // namespace

SupportServices SupportServices::standard() {
  using network::ReportApi;
  using network::WorkTicketApi;
  SupportServices s;
  s.queryList = [] { return WorkTicketApi::instance().queryList(); };
  s.create = [](std::string text, std::string email, std::filesystem::path zip, Paths images,
                std::int64_t zipConsume) {
    return WorkTicketApi::instance().create(std::move(text), std::move(email), std::move(zip),
                                            std::move(images), zipConsume);
  };
  s.reply = [](std::string content, std::int64_t orderId, Paths images) {
    return WorkTicketApi::instance().reply(std::move(content), orderId, std::move(images));
  };
  s.queryDesc = [](std::int64_t orderId) { return WorkTicketApi::instance().queryDesc(orderId); };
  s.close = [](std::int64_t orderId) { return WorkTicketApi::instance().close(orderId); };
  s.feedback = [](std::string email, std::string content, std::string logTag) {
    return ReportApi::instance().feedback(std::move(email), std::move(content), std::move(logTag));
  };
  s.reportLogs = [](std::string name) { return ReportApi::instance().reportLogs(std::move(name)); };
  s.getLogsZip = [](std::string name) { return global::LogUtils::getLogsZip(std::move(name)); };
  // Detached, so the caller neither waits for the report nor learns how it went.
  s.reportTicketFailure = [](NetResponse answer) {
    router::detach(network::ExceptionReportUtils::report(
        network::ExceptionReportType::ticketSubmitFailed, std::move(answer)));
  };
  s.dismissTagged = [](std::string tag) {
    return components::DialogUtils::dismissDialog(std::move(tag));
  };
  // Adapts a plain callback to the dialog, which takes coroutines. The first one does nothing, so
  // only the second has an effect.
  s.showConfirm = [](QString content, std::function<void()> onConfirm) {
    components::DialogUtils::showConfirmDialog([]() -> QCoro::Task<void> { co_return; },
                                               [onConfirm]() -> QCoro::Task<void> {
                                                 // Calling an empty std::function would throw, so a
                                                 // missing callback is skipped.
                                                 if (onConfirm) onConfirm();
                                                 co_return;
                                               },
                                               std::move(content));
  };
  s.readOperationLogs = [] { return global::LoggerManager::instance().readOperationLogs(); };
  s.clearOperationLogs = [] { global::LoggerManager::instance().clearOperationLogs(); };
  s.versionName = [] { return utils::Utils::getAppVersionName(); };
  s.versionCode = [] { return utils::Utils::getAppVersionCode(); };
  s.checkVersion = [] { router::detach(utils::UpdateUtils::checkVersionWithUpdater(false)); };
  s.setClipboard = [](QString text) {
    // clipboard() can be null, in which case the text is dropped silently.
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  };
  s.wallClock = [] { return std::chrono::system_clock::now(); };
  // Gives an empty string both when there is no user record and when the record has no email. The
  // feedback form then starts with an empty address, which its verify() turns down.
  s.userEmail = [] {
    const auto& record = config::UserUtils::userModule().value();
    return record ? record->email.value_or("") : std::string();
  };
  // Read once, when the table is built; a later change to the variable has no effect on it.
  // downloadHost below reads its variable and the API origin anew on each call.
  s.supportEmail = setting("ZYVRA_SUPPORT_EMAIL", "support@zyvra.com");
  s.downloadHost = [] {
    return setting("ZYVRA_DOWNLOAD_HOST", network::NetUrl::settings().apiOrigin);
  };
  return s;
}

// Built on the first call and kept for the life of the program. The reference is not const, so a
// member assigned through it applies to all later callers.
SupportServices& SupportServices::shared() {
  static SupportServices services = standard();
  return services;
}

}  // namespace appcore::page
