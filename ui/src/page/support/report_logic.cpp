/*
 * Loads the ticket list, submits new tickets with a zip of the logs, and sends feedback. The
 * page-facing run methods start the matching coroutine detached, while the coroutines themselves
 * can be awaited. The list is queried again after each page opened from it returns, so it picks up
 * changes made there. A new ticket passes through fixed steps: zip the logs, create the ticket,
 * delete the zip, take down the loading dialog, then report the result. Feedback runs its two
 * requests together and succeeds only if both do.
 */
#include "page/support/report_logic.hpp"

#include <system_error>

#include "page/login/email_check.hpp"
#include "page/login/json_fields.hpp"
#include "page/support/support_services.hpp"
#include "page/support/work_ticket.hpp"
#include "router/detach.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {
namespace {

QString msgOf(const NetResponse& answer) { return QString::fromStdString(answer.msg.value_or("")); }

}  // namespace

void ReportRecordListLogic::onReady() { router::detach(router::owned(this, queryWorkList())); }

// Builds a fresh list and swaps it in whole. After a failed query or an answer that is not an
// array, it holds just the help topics. Entries that are not objects are skipped.
QCoro::Task<void> ReportRecordListLogic::queryWorkList() {
  auto& s = AccountServices::shared();
  auto request = [&] { return SupportServices::shared().queryList(); };
  const NetResponse answer = co_await s.whileLoading(this, request);
  QVariantList list;
  if (answer.isSuccess()) {
    const auto data = dataOf(answer);
    if (data.is_array()) {
      for (const auto& entry : data)
        if (entry.is_object()) list.append(WorkTicket::fromJson(entry, s.tr));
    }
  }
  list.append(WorkTicket::helpTopics(s.tr));
  workList_ = std::move(list);
  emit workListChanged();
}

QCoro::Task<void> ReportRecordListLogic::clickAdd() {
  auto opening = AccountServices::shared().push(QStringLiteral("/reportProblem"), {});
  co_await router::owned(this, std::move(opening));
  auto reload = queryWorkList();
  co_await std::move(reload);
}

QCoro::Task<void> ReportRecordListLogic::clickItem(int index) {
  if (index < 0 || index >= workList_.size()) co_return;
  // The row is copied into the arguments before the first suspension, so a reload that replaces
  // workList_ does not affect the opened page.
  const QVariantMap arguments{{"workTicket", workList_[index]}};
  auto opening = AccountServices::shared().push(QStringLiteral("/reportDetails"), arguments);
  co_await router::owned(this, std::move(opening));
  auto reload = queryWorkList();
  co_await std::move(reload);
}

void ReportRecordListLogic::runClickAdd() { router::detach(clickAdd()); }
void ReportRecordListLogic::runClickItem(int index) { router::detach(clickItem(index)); }

void ReportProblemLogic::setIdle(bool idle) {
  idle_ = idle;
  emit idleChanged();
}

void ReportProblemLogic::runSubmit(const QString& text, const QStringList& images) {
  router::detach(submit(text, images));
}

QCoro::Task<void> ReportProblemLogic::submit(QString text, QStringList images) {
  // A second submit while one is running ends here; idle_ drops before the first suspension below.
  if (!idle_) co_return;
  auto& s = AccountServices::shared();
  auto& support = SupportServices::shared();
  // Blanks count as text.
  if (text.isEmpty()) {
    s.toast(s.tr("feedbackContentEmpty"));
    co_return;
  }
  // Comes after the text check, so an empty form returns with idle_ still true and can be
  // submitted again.
  setIdle(false);
  s.showLoading();
  const std::string email = support.userEmail();
  const std::string name = logsZipName(support.wallClock());
  auto& clock = router::Scheduler::current();
  const auto started = clock.now();
  NetResponse answer;
  std::filesystem::path zip;
  try {
    auto zipping = support.getLogsZip(name);
    // A std::exception from zipping becomes the answer's message and leaves zip empty, which skips
    // the create call. An empty path returned without an exception skips it too.
    zip = co_await router::owned(this, std::move(zipping));
  } catch (const std::exception& failure) {
    answer.msg = std::string("logs zip failed: ") + failure.what();
  }
  if (!zip.empty()) {
    // Taken before create is called, so it covers the zipping alone: 1.5 s of work is passed on as
    // 1500.
    const auto consumed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    auto call = support.create(text.toStdString(), email, zip, pickedPaths(images), consumed);
    try {
      answer = co_await router::owned(this, std::move(call));
    } catch (...) {
      // The zip is removed on this path as well before the exception goes on. The error_code
      // overload keeps a failed removal from throwing in its place.
      std::error_code ignored;
      std::filesystem::remove(zip, ignored);
      throw;
    }
    std::error_code ignored;
    std::filesystem::remove(zip, ignored);
  }
  auto dismissing = support.dismissTagged(kLoadingTag);
  co_await router::owned(this, std::move(dismissing));
  setIdle(true);
  if (answer.isSuccess()) {
    s.toast(s.tr("submitSuccess"));
    s.back({});
    co_return;
  }
  s.toast(msgOf(answer));
  support.reportTicketFailure(answer);
}

void FeedbackLogic::onReady() {
  // Writing the member directly does not notify QML, so the signal is sent by hand.
  email_ = QString::fromStdString(SupportServices::shared().userEmail());
  emit emailChanged();
}

// Checks content first, then the address, and stops at the first failure: with both fields empty
// only "feedbackContentEmpty" is shown.
bool FeedbackLogic::verify() {
  auto& s = AccountServices::shared();
  const char* complaint = nullptr;
  if (content_.isEmpty()) {
    complaint = "feedbackContentEmpty";
  } else if (email_.isEmpty()) {
    complaint = "emailEmpty";
  } else if (!EmailCheck::isValid(email_)) {
    complaint = "emailInvalid";
  }
  if (complaint) s.toast(s.tr(complaint));
  return complaint == nullptr;
}

void FeedbackLogic::runSubmit() { router::detach(submit()); }

QCoro::Task<void> FeedbackLogic::submit() {
  if (!verify()) co_return;
  auto& s = AccountServices::shared();
  auto& support = SupportServices::shared();
  s.showLoading();
  const std::string name = logsZipName(support.wallClock());
  // Both start now and run side by side; the name ties them together at the back end.
  auto feedback = support.feedback(email_.toStdString(), content_.toStdString(), name);
  auto logs = support.reportLogs(name);
  // Awaiting feedback first only fixes the order in which results are collected; the logs request
  // is already under way. The loading dialog goes once both have finished.
  const NetResponse feedbackAnswer = co_await router::owned(this, std::move(feedback));
  const NetResponse logsAnswer = co_await router::owned(this, std::move(logs));
  auto dismissing = s.dismissLoading();
  co_await router::owned(this, std::move(dismissing));
  if (feedbackAnswer.isSuccess() && logsAnswer.isSuccess()) {
    submitSuccess();
    co_return;
  }
  // If both requests failed, the feedback's message is the one shown.
  s.toast(msgOf(feedbackAnswer.isSuccess() ? logsAnswer : feedbackAnswer));
}

// The dialog's callback captures nothing and looks up the services when it runs, so it does not
// depend on this controller still existing.
void FeedbackLogic::submitSuccess() {
  auto& s = AccountServices::shared();
  s.showInfoDialog(s.tr("submitSuccess"), QString::fromLatin1(kSuccessIcon),
                   [] { AccountServices::shared().back({}); });
}

void FeedbackLogic::copyEmail() {
  auto& s = AccountServices::shared();
  SupportServices::shared().setClipboard(
      QString::fromStdString(SupportServices::shared().supportEmail));
  s.toast(s.tr("emailCopied"));
}

// The placeholder is replaced wherever it occurs in the translation; a translation without "%s" is
// returned with no address in it.
QString FeedbackLogic::emailUsLine() const {
  return AccountServices::shared()
      .tr("feedBackEmailUs")
      .replace(QStringLiteral("%s"),
               QString::fromStdString(SupportServices::shared().supportEmail));
}

}  // namespace appcore::page
