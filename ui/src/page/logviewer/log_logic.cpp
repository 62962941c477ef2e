#include "page/logviewer/log_logic.hpp"

#include "page/support/support_services.hpp"

namespace appcore::page {

int LogLineModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LogLineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= lines_.size() || role != Qt::DisplayRole) return {};
  return lines_.at(index.row());
}

QHash<int, QByteArray> LogLineModel::roleNames() const { return {{Qt::DisplayRole, "line"}}; }

void LogLineModel::replace(QStringList lines) {
  beginResetModel();
  lines_ = std::move(lines);
  endResetModel();
}

void LogLogic::readLogs() {
  QStringList lines;
  for (const auto& line : SupportServices::shared().readOperationLogs())
    lines.append(QString::fromStdString(line));
  model_.replace(std::move(lines));
}

void LogLogic::copy() {
  SupportServices::shared().setClipboard(model_.lines().join(QLatin1Char('\n')));
  // A fixed text, not a translation key.
  AccountServices::shared().toast(QStringLiteral("copy success"));
}

void LogLogic::clearLogs() {
  SupportServices::shared().clearOperationLogs();
  readLogs();
}

}  // namespace appcore::page
