/*
 * Builds a ticket's conversation, sends replies to it and closes it. The ticket arrives as a map
 * in the page arguments: one with a "type" key is shown from built-in pictures without a query,
 * and one without it is loaded by queryWorkDetails. A load builds a complete new list by inserting
 * at the front, and setMessages then swaps it into the model. A successful reply loads again, so
 * the sent message appears through the back end's answer and is not added locally.
 */
#include "page/support/report_details_logic.hpp"

#include "page/login/json_fields.hpp"
#include "page/support/support_services.hpp"
#include "page/support/work_ticket.hpp"
#include "router/detach.hpp"

namespace appcore::page {
namespace {

QString msgOf(const NetResponse& answer) { return QString::fromStdString(answer.msg.value_or("")); }

QStringList helpImages(const QString& type) {
  if (type == QLatin1String("howToConnect"))
    return {QStringLiteral("/faq/accelerate1.png"), QStringLiteral("/faq/accelerate2.png")};
  if (type == QLatin1String("howToSelectLocation"))
    return {QStringLiteral("/faq/chooseline1.png"), QStringLiteral("/faq/chooseline2.png"),
            QStringLiteral("/faq/chooseline3.png")};
  return {};
}

// The checks must run in this order: the const operator[] needs an object that has the key.
// Elements that are not strings are skipped, since get<std::string>() would throw on them.
QStringList imagesOf(const network::Json& entry) {
  QStringList images;
  if (!entry.is_object() || !entry.contains("images") || !entry["images"].is_array()) return images;
  for (const auto& image : entry["images"])
    if (image.is_string()) images.append(QString::fromStdString(image.get<std::string>()));
  return images;
}

}  // namespace

// Example: text T with pictures A and B on an empty list gives B, A, T, which a view with row 0 at
// the bottom shows as T, A, B from top to bottom. Empty text adds no message, so a reply of
// pictures alone has no blank row. All parts share one author and time and so fall into one group.
void addMessage(std::vector<ChatMessage>& list, std::optional<qint64> time,
                const QStringList& images, bool fromSupport, const QString& text) {
  const QString author =
      QString::fromLatin1(fromSupport ? ChatMessage::kSupport : ChatMessage::kMine);
  if (!text.isEmpty())
    list.insert(list.begin(),
                ChatMessage{author, time, ChatMessage::newId(), ChatMessage::Kind::text, text, {}});
  for (const auto& uri : images)
    list.insert(list.begin(),
                ChatMessage{author, time, ChatMessage::newId(), ChatMessage::Kind::image, {}, uri});
}

void ReportDetailsLogic::onInit() { workTicket_ = arguments().toMap().value("workTicket").toMap(); }

bool ReportDetailsLogic::isClose() const { return WorkTicket::isClose(workTicket_); }

void ReportDetailsLogic::onReady() {
  // The presence of the key decides, not its value: an unknown type still takes the built-in path
  // and shows the question without pictures.
  if (!workTicket_.contains("type")) {
    router::detach(router::owned(this, queryWorkDetails()));
    return;
  }
  setMessages(messagesWithType(workTicket_.value("type").toString()));
}

// Without this a waiting prompt could still be added after the page has closed.
void ReportDetailsLogic::onClose() { cancelPrompt(); }

// Does nothing when no timer is waiting. Clearing the id also makes promptPending() false.
void ReportDetailsLogic::cancelPrompt() {
  if (promptTimer_) router::Scheduler::current().cancel(*promptTimer_);
  promptTimer_.reset();
}

// Every replacement of the conversation goes through here, which is what keeps the rule that
// picked pictures do not outlive it. The signal is sent only if there was something to drop.
void ReportDetailsLogic::setMessages(std::vector<ChatMessage> messages) {
  model_.replace(std::move(messages));
  if (!picked_.isEmpty()) {
    picked_.clear();
    emit pickedImagesChanged();
  }
}

void ReportDetailsLogic::setReplyText(QString text) {
  replyText_ = std::move(text);
  emit replyTextChanged();
}

// For "howToConnect" the result is accelerate2, accelerate1, question, newest first. All rows
// carry the same fixed time, so only the question, as the oldest row, gets a date header.
std::vector<ChatMessage> ReportDetailsLogic::messagesWithType(const QString& type) const {
  std::vector<ChatMessage> list;
  const qint64 time = WorkTicket::kHelpTime;
  list.push_back(ChatMessage{QString::fromLatin1(ChatMessage::kMine),
                             time,
                             ChatMessage::newId(),
                             ChatMessage::Kind::text,
                             workTicket_.value("feedbackContent").toString(),
                             {}});
  const QString host = QString::fromStdString(SupportServices::shared().downloadHost());
  QStringList images;
  for (const auto& path : helpImages(type)) images.append(host + path);
  addMessage(list, time, images, true, {});
  return list;
}

QCoro::Task<void> ReportDetailsLogic::queryWorkDetails() {
  auto& s = AccountServices::shared();
  const qint64 orderId = workTicket_.value("orderId").toLongLong();
  // Captures by reference: orderId and the lambda both live in this coroutine's frame, which lasts
  // until the co_await below has finished.
  auto request = [&] { return SupportServices::shared().queryDesc(orderId); };
  const NetResponse answer = co_await s.whileLoading(this, request);
  // The ticket's own text and pictures go in before the answer is looked at, so a failed query
  // still shows them, together with the toast.
  std::vector<ChatMessage> list;
  addMessage(list, workTicket_.value("createTimestamp").toLongLong(),
             workTicket_.value("images").toStringList(), false,
             workTicket_.value("feedbackContent").toString());
  bool supportReplied = false;
  if (answer.isSuccess()) {
    const auto data = dataOf(answer);
    if (data.is_array()) {
      // Each entry is inserted at the front, so the last entry of the answer ends up at row 0.
      // Nothing is sorted by time; the answer's order is the order shown.
      for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        const bool fromSupport = textOf(entry, "type") == "0";
        supportReplied = supportReplied || fromSupport;
        addMessage(list, intOf(entry, "createTimestamp"), imagesOf(entry), fromSupport,
                   QString::fromStdString(textOf(entry, "replyContent")));
      }
    }
  } else {
    s.toast(msgOf(answer));
  }
  setMessages(std::move(list));
  // supportReplied stays false after a failed query, so such a load starts no prompt.
  if (workTicket_.value("orderStatus").toString() != QLatin1String("2") && supportReplied) {
    // A second load within the 5 s replaces the waiting timer; otherwise two prompts would be
    // added.
    cancelPrompt();
    // The timer may fire after the controller is destroyed; the QPointer is null by then and the
    // callback returns.
    QPointer<ReportDetailsLogic> self(this);
    promptTimer_ = router::Scheduler::current().start(kPromptDelay, [self] {
      if (!self) return;
      // The timer has fired, so its id is dropped before anything could try to cancel it.
      self->promptTimer_.reset();
      self->addFinishMessage();
    });
  }
}

// Without a time the prompt gets no date header, and it joins the group of the row below whenever
// support wrote that one, however long ago. It exists only in the model, so the next load removes
// it.
void ReportDetailsLogic::addFinishMessage() {
  model_.prepend(ChatMessage{QString::fromLatin1(ChatMessage::kSupport),
                             std::nullopt,
                             QString::fromLatin1(ChatMessage::kFinishId),
                             ChatMessage::Kind::custom,
                             {},
                             {}});
}

// On failure nothing is reloaded, so the conversation and the picked pictures stay as they were.
QCoro::Task<void> ReportDetailsLogic::reply(QStringList images, QString content) {
  auto& s = AccountServices::shared();
  auto request = [&] {
    return SupportServices::shared().reply(
        content.toStdString(), workTicket_.value("orderId").toLongLong(), pickedPaths(images));
  };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (!answer.isSuccess()) {
    s.toast(msgOf(answer));
    co_return;
  }
  auto reload = queryWorkDetails();
  co_await std::move(reload);
}

QCoro::Task<void> ReportDetailsLogic::clickSend() {
  if (!sendAllowed_) co_return;
  if (replyText_.isEmpty() && picked_.isEmpty()) co_return;
  // Lowered before the first suspension, so a second click while the reply runs returns at the
  // check above.
  sendAllowed_ = false;
  emit sendAllowedChanged();
  // reply takes both by value. Its own copies matter because the reload after a successful reply
  // empties picked_ while the task is still running.
  auto sending = reply(picked_, replyText_);
  co_await router::owned(this, std::move(sending));
  sendAllowed_ = true;
  emit sendAllowedChanged();
  setReplyText({});
}

void ReportDetailsLogic::runClickSend() { router::detach(clickSend()); }

// The user may answer the dialog after this page is gone, so the callback holds a QPointer and
// then does nothing.
void ReportDetailsLogic::clickFinish() {
  auto& s = AccountServices::shared();
  QPointer<ReportDetailsLogic> self(this);
  SupportServices::shared().showConfirm(s.tr("closeProblemConfirm"), [self] {
    if (self) router::detach(router::owned(self.data(), self->finishWork()));
  });
}

// On failure the page stays open with the back end's message; only success leaves it.
QCoro::Task<void> ReportDetailsLogic::finishWork() {
  auto& s = AccountServices::shared();
  auto request = [&] {
    return SupportServices::shared().close(workTicket_.value("orderId").toLongLong());
  };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (!answer.isSuccess()) {
    s.toast(msgOf(answer));
    co_return;
  }
  s.toast(s.tr("submitSuccess"));
  s.back({});
}

// With kMaxImages at 4, a fifth picture is ignored without a message, as is an empty path.
void ReportDetailsLogic::addImage(const QString& file) {
  if (file.isEmpty() || picked_.size() >= kMaxImages) return;
  picked_.append(file);
  emit pickedImagesChanged();
}

void ReportDetailsLogic::removeImage(int index) {
  if (index < 0 || index >= picked_.size()) return;
  picked_.removeAt(index);
  emit pickedImagesChanged();
}

void ReplyProblemLogic::onInit() { workTicket_ = arguments().toMap().value("workTicket").toMap(); }

// The task is not awaited, so it must not refer to the caller's arguments; reply takes them by
// value and keeps its own copies.
void ReplyProblemLogic::runReply(const QString& text, const QStringList& images) {
  router::detach(reply(text, images));
}

// Text is required here even when there are pictures, unlike in ReportDetailsLogic::clickSend,
// which accepts either.
QCoro::Task<void> ReplyProblemLogic::reply(QString text, QStringList images) {
  auto& s = AccountServices::shared();
  if (text.isEmpty()) {
    s.toast(s.tr("feedbackContentEmpty"));
    co_return;
  }
  auto request = [&] {
    return SupportServices::shared().reply(
        text.toStdString(), workTicket_.value("orderId").toLongLong(), pickedPaths(images));
  };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (!answer.isSuccess()) {
    s.toast(msgOf(answer));
    co_return;
  }
  s.toast(s.tr("submitSuccess"));
  s.back({});
}

}  // namespace appcore::page
