#pragma once

// The log viewer ("/log"): the current operation log file line by line as stored, copied whole
// to the clipboard or deleted. The lines sit in a list model so the view makes only the rows on
// screen.

#include <QAbstractListModel>
#include <QStringList>

#include "router/controller.hpp"

namespace appcore::page {

class LogLineModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void replace(QStringList lines);
  const QStringList& lines() const { return lines_; }

 private:
  QStringList lines_;
};

class LogLogic : public router::Controller {
  Q_OBJECT
  Q_PROPERTY(QObject* lines READ linesModel CONSTANT)

 public:
  using router::Controller::Controller;

  void onReady() override { readLogs(); }
  Q_INVOKABLE void readLogs();
  Q_INVOKABLE void copy();
  Q_INVOKABLE void clearLogs();

  QObject* linesModel() { return &model_; }
  const QStringList& lines() const { return model_.lines(); }

 private:
  LogLineModel model_;
};

}  // namespace appcore::page
