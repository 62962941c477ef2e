#pragma once

// The ticket conversation ("/reportDetails"): the ticket's own text and pictures, then every
// reply; the reply area while the ticket is open; the "problem solved?" prompt 5 s after a load
// of an open ticket support has answered. A help topic shows its built-in answer, read-only.
// And the reply page ("/replyProblem", reached by no screen).

#include <QCoroTask>
#include <QStringList>
#include <QVariantMap>
#include <optional>

#include "page/support/chat_model.hpp"
#include "router/controller.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {

class ReportDetailsLogic : public router::Controller {
  Q_OBJECT
  Q_PROPERTY(QObject* messages READ messagesModel CONSTANT)
  Q_PROPERTY(bool sendAllowed READ sendAllowed NOTIFY sendAllowedChanged)
  // No reply area for a closed ticket or a help topic.
  Q_PROPERTY(bool isClose READ isClose CONSTANT)
  Q_PROPERTY(QString replyText MEMBER replyText_ NOTIFY replyTextChanged)
  // The reply area's pictures; dropped whenever the conversation is replaced.
  Q_PROPERTY(QStringList pickedImages READ pickedImages NOTIFY pickedImagesChanged)

 public:
  static constexpr router::Scheduler::Duration kPromptDelay{5000};
  static constexpr int kMaxImages = 4;

  using router::Controller::Controller;

  void onInit() override;
  void onReady() override;
  void onClose() override;

  QCoro::Task<void> queryWorkDetails();
  QCoro::Task<void> reply(QStringList images, QString content);
  QCoro::Task<void> finishWork();
  // The page's send action: ignored while a reply runs or when there is nothing to send.
  QCoro::Task<void> clickSend();
  Q_INVOKABLE void runClickSend();
  // The prompt's "Solved": asks before closing the ticket.
  Q_INVOKABLE void clickFinish();
  Q_INVOKABLE void addImage(const QString& file);
  Q_INVOKABLE void removeImage(int index);

  // The help topic's conversation: its question, then support's pictures in order.
  std::vector<ChatMessage> messagesWithType(const QString& type) const;

  QObject* messagesModel() { return &model_; }
  const ChatMessageModel& model() const { return model_; }
  bool sendAllowed() const { return sendAllowed_; }
  bool isClose() const;
  QString replyText() const { return replyText_; }
  void setReplyText(QString text);
  QStringList pickedImages() const { return picked_; }
  bool promptPending() const { return promptTimer_.has_value(); }

 signals:
  void sendAllowedChanged();
  void replyTextChanged();
  void pickedImagesChanged();

 private:
  void setMessages(std::vector<ChatMessage> messages);
  void addFinishMessage();
  void cancelPrompt();

  QVariantMap workTicket_;
  ChatMessageModel model_;
  bool sendAllowed_ = true;
  QString replyText_;
  QStringList picked_;
  std::optional<router::Scheduler::TimerId> promptTimer_;
};

class ReplyProblemLogic : public router::Controller {
  Q_OBJECT

 public:
  using router::Controller::Controller;

  void onInit() override;
  QCoro::Task<void> reply(QString text, QStringList images);
  Q_INVOKABLE void runReply(const QString& text, const QStringList& images);

 private:
  QVariantMap workTicket_;
};

// Puts one written message at the front of `list`: its text, then its pictures, so that the
// conversation shows the text first and the pictures after it in their order.
void addMessage(std::vector<ChatMessage>& list, std::optional<qint64> time,
                const QStringList& images, bool fromSupport, const QString& text);

}  // namespace appcore::page
