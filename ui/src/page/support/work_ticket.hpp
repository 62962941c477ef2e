#pragma once

// A ticket of the list as the screens hand it on: the back end's fields under their own names
// ("type" only when the back end sent one), plus what the row shows. The list's two help topics
// are tickets of this form too.

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "network/net_response.hpp"

namespace appcore::page {

struct WorkTicket {
  // A help topic's time: 2023-09-06 04:00:00 UTC.
  static constexpr std::int64_t kHelpTime = 1693972800000;

  // The row of one back-end entry; translated texts through `tr`.
  static QVariantMap fromJson(const network::Json& entry,
                              const std::function<QString(const char*)>& tr);
  // Fills "statusText", "statusColor", "unread" and "age" from the entry's own fields.
  static QVariantMap withDisplay(QVariantMap ticket, const std::function<QString(const char*)>& tr);
  // "howToConnect" and "howToSelectLocation", in this order.
  static QVariantList helpTopics(const std::function<QString(const char*)>& tr);
  // The label's colour as "#AARRGGBB": white for a status outside the table.
  static QString statusColor(const QString& orderStatus);
  static bool isClose(const QVariantMap& ticket) {
    return ticket.value("orderStatus").toString() == QLatin1String("2");
  }
};

// The logs zip's name at `now`: "logs_" and the local year, month, day, hour, minute and second
// without leading zeros.
std::string logsZipName(std::chrono::system_clock::time_point now);

// Picked files as paths; "file:" URLs become their local paths.
std::vector<std::filesystem::path> pickedPaths(const QStringList& picked);

}  // namespace appcore::page
