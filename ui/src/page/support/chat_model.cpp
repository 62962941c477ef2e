/*
 * Serves a newest-first list of messages to a Qt view and works out date headers and group borders
 * on demand from neighbouring rows, storing none of them. Row + 1 is the older neighbour, so a
 * row's header and group start depend on the row after it in the list, and its group end on the
 * row before it. A new message at the front can therefore alter only one existing row, the former
 * row 0.
 */
#include "page/support/chat_model.hpp"

#include <QDateTime>
#include <QUuid>

namespace appcore::page {
namespace {

const char* kindName(ChatMessage::Kind kind) {
  switch (kind) {
    case ChatMessage::Kind::text:
      return "text";
    case ChatMessage::Kind::image:
      return "image";
    case ChatMessage::Kind::custom:
      return "custom";
  }
  return "custom";
}

}  // namespace

QString ChatMessage::newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

int ChatMessageModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

// A row dated 900000 ms after its older neighbour gets a header; at 899999 ms it gets none. The
// oldest row has no neighbour to compare with and gets one whenever it is dated. An undated older
// neighbour suppresses the header.
QString ChatMessageModel::header(int row) const {
  if (row < 0 || row >= count()) return {};
  const auto& message = messages_[row];
  if (!message.createdAt) return {};
  const int older = row + 1;
  if (older < count()) {
    const auto& before = messages_[older];
    if (!before.createdAt || *message.createdAt - *before.createdAt < kHeaderMs) return {};
  }
  return QDateTime::fromMSecsSinceEpoch(*message.createdAt)
      .toLocalTime()
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Both indexes are checked because data() passes row + 1 even for the oldest row; the false it
// gets back makes that row a group start. When either time is absent the author alone decides.
// Messages 59999 ms apart still join, 60000 ms apart do not.
bool ChatMessageModel::sameGroup(int newer, int older) const {
  if (newer < 0 || older >= count() || newer >= count() || older < 0) return false;
  const auto& a = messages_[newer];
  const auto& b = messages_[older];
  if (a.authorId != b.authorId) return false;
  if (!a.createdAt || !b.createdAt) return true;
  return *a.createdAt - *b.createdAt < kGroupMs;
}

QVariant ChatMessageModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const int row = index.row();
  const auto& message = messages_[row];
  switch (role) {
    case IdRole:
      return message.id;
    case KindRole:
      return QString::fromLatin1(kindName(message.kind));
    case Qt::DisplayRole:
    case TextRole:
      return message.text;
    case UriRole:
      return message.uri;
    case MineRole:
      return message.authorId == QLatin1String(ChatMessage::kMine);
    case CreatedAtRole:
      return message.createdAt ? QVariant(*message.createdAt) : QVariant();
    case HeaderRole:
      return header(row);
    case GroupStartRole:
      return !header(row).isEmpty() || !sameGroup(row, row + 1);
    case GroupEndRole:
      // Mirrors the group start test for the newer row: this row ends its group exactly when row -
      // 1 starts one. Row 0 has no newer row and always ends its group.
      return row == 0 || !header(row - 1).isEmpty() || !sameGroup(row - 1, row);
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatMessageModel::roleNames() const {
  return {{IdRole, "messageId"},     {KindRole, "kind"},
          {TextRole, "text"},        {UriRole, "uri"},
          {MineRole, "mine"},        {CreatedAtRole, "createdAt"},
          {HeaderRole, "header"},    {GroupStartRole, "groupStart"},
          {GroupEndRole, "groupEnd"}};
}

void ChatMessageModel::replace(std::vector<ChatMessage> messages) {
  beginResetModel();
  messages_ = std::move(messages);
  endResetModel();
  emit countChanged();
}

void ChatMessageModel::prepend(ChatMessage message) {
  beginInsertRows({}, 0, 0);
  messages_.insert(messages_.begin(), std::move(message));
  endInsertRows();
  // The row below may stop closing its group.
  if (count() > 1) emit dataChanged(index(1), index(1));
  emit countChanged();
}

}  // namespace appcore::page
