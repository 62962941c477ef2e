/*
 * Turns back-end ticket entries into the maps a ticket list displays, and prepares names and paths
 * for log and file uploads. Entries parsed from JSON and the two built-in help topics both pass
 * through withDisplay, so every row gets its derived fields from the same rules. Nothing is shared
 * between calls, and translation is left to the function passed in.
 */
#include "page/support/work_ticket.hpp"

#include <QStringList>
#include <QUrl>
#include <ctime>

#include "components/utils/utils.hpp"
#include "entities/ticket_entities.hpp"
#include "global/log_utils.hpp"
#include "page/login/json_fields.hpp"

namespace appcore::page {

QVariantMap WorkTicket::fromJson(const network::Json& entry,
                                 const std::function<QString(const char*)>& tr) {
  QVariantMap ticket;
  if (entry.is_object() && entry.contains("type") && entry["type"].is_string())
    ticket["type"] = QString::fromStdString(entry["type"].get<std::string>());
  QStringList images;
  // An entry that is not an object, or whose images are not an array, yields an empty list, and
  // elements that are not strings are dropped. The "images" key is therefore present on every row.
  if (entry.is_object() && entry.contains("images") && entry["images"].is_array()) {
    for (const auto& image : entry["images"])
      if (image.is_string()) images.append(QString::fromStdString(image.get<std::string>()));
  }
  ticket["images"] = images;
  ticket["feedbackContent"] = QString::fromStdString(textOf(entry, "feedbackContent"));
  ticket["orderId"] = static_cast<qint64>(intOf(entry, "orderId"));
  ticket["orderStatus"] = QString::fromStdString(textOf(entry, "orderStatus"));
  ticket["userEmail"] = QString::fromStdString(textOf(entry, "userEmail"));
  ticket["userReadStatus"] = QString::fromStdString(textOf(entry, "userReadStatus"));
  ticket["createTimestamp"] = static_cast<qint64>(intOf(entry, "createTimestamp"));
  return withDisplay(std::move(ticket), tr);
}

QVariantMap WorkTicket::withDisplay(QVariantMap ticket,
                                    const std::function<QString(const char*)>& tr) {
  entities::WorkTicketListResponseData data;
  data.orderStatus = ticket.value("orderStatus").toString().toStdString();
  // The entity maps the raw status to a translation key. An empty key means there is no label, so
  // the translator is not called for it.
  const std::string key = data.getOrderStatus();
  ticket["statusText"] = key.empty() ? QString() : tr(key.c_str());
  ticket["statusColor"] = statusColor(ticket.value("orderStatus").toString());
  // Only the exact text "0" counts as unread. An empty or absent read status, as on the help
  // topics, gives false.
  ticket["unread"] = ticket.value("userReadStatus").toString() == QLatin1String("0");
  ticket["age"] = QString::fromStdString(
      utils::TimeUtils::formatTimeAgo(ticket.value("createTimestamp").toLongLong()));
  return ticket;
}

QVariantList WorkTicket::helpTopics(const std::function<QString(const char*)>& tr) {
  QVariantList topics;
  // The type doubles as the translation key of the topic's text. Status "2" makes isClose true for
  // these rows and gives them the colour #FF6DB784.
  for (const char* type : {"howToConnect", "howToSelectLocation"}) {
    QVariantMap topic{{"type", QString::fromLatin1(type)},
                      {"feedbackContent", tr(type)},
                      {"images", QStringList()},
                      {"orderId", qint64(0)},
                      {"orderStatus", QStringLiteral("2")},
                      {"userEmail", QString()},
                      {"userReadStatus", QString()},
                      {"createTimestamp", qint64(kHelpTime)}};
    topics.append(withDisplay(std::move(topic), tr));
  }
  return topics;
}

QString WorkTicket::statusColor(const QString& orderStatus) {
  if (orderStatus == QLatin1String("1")) return QStringLiteral("#FF78C1F3");
  if (orderStatus == QLatin1String("2")) return QStringLiteral("#FF6DB784");
  if (orderStatus == QLatin1String("3") || orderStatus == QLatin1String("4"))
    return QStringLiteral("#FFEB6B40");
  return QStringLiteral("#FFFFFFFF");
}

std::string logsZipName(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  return global::LogUtils::logsZipName(local);
}

std::vector<std::filesystem::path> pickedPaths(const QStringList& picked) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : picked) {
    const QUrl url(entry);
    paths.emplace_back((url.isLocalFile() ? url.toLocalFile() : entry).toStdString());
  }
  return paths;
}

}  // namespace appcore::page
