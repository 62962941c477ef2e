#pragma once

// The conversation as the chat list draws it: newest at row 0 (the view lays rows out bottom to
// top), each row knowing whether it opens or closes its author's group (messages of one author
// less than a minute apart) and whether a date header stands above it (15 minutes or more after
// the message before it, or the first message).

#include <QAbstractListModel>
#include <QString>
#include <optional>
#include <vector>

namespace appcore::page {

struct ChatMessage {
  enum class Kind { text, image, custom };
  static constexpr const char* kMine = "mine";
  static constexpr const char* kSupport = "Zyvra";
  static constexpr const char* kFinishId = "finish";

  QString authorId;
  std::optional<qint64> createdAt;
  QString id;
  Kind kind = Kind::text;
  QString text;
  QString uri;

  // A new random (version 4) id.
  static QString newId();
};

class ChatMessageModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  static constexpr qint64 kGroupMs = 60'000;
  static constexpr qint64 kHeaderMs = 900'000;

  enum Role {
    IdRole = Qt::UserRole + 1,
    KindRole,
    TextRole,
    UriRole,
    MineRole,
    CreatedAtRole,
    // The local "yyyy-MM-dd HH:mm:ss" above this row, or empty.
    HeaderRole,
    // First (oldest) and last (newest) row of its author's group.
    GroupStartRole,
    GroupEndRole,
  };

  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Newest first.
  void replace(std::vector<ChatMessage> messages);
  void prepend(ChatMessage message);
  const std::vector<ChatMessage>& messages() const { return messages_; }
  int count() const { return static_cast<int>(messages_.size()); }
  QString header(int row) const;
  bool sameGroup(int newer, int older) const;

 signals:
  void countChanged();

 private:
  std::vector<ChatMessage> messages_;
};

}  // namespace appcore::page
