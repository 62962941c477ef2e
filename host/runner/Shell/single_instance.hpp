#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace zyvra::runner {

// One running Zyvra per user: the first start listens on a local socket; a later start hands it
// "reopen" and its URLs, line by line, and ends. Both ends talk only to a peer of the same uid.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxMessage = 64 * 1024;
  static constexpr int kWaitMs = 2000;

  struct Handlers {
    std::function<void()> reopen;
    std::function<void(const QString& url)> url;
  };

  // $XDG_RUNTIME_DIR/zyvra/instance.sock, or instance.sock in a 0700 folder "zyvra-<uid>" of the
  // temp folder without one; empty when that folder is not this user's alone.
  static QString defaultSocketPath();

  explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);

  // True when a running instance took `urls` (and a reopen); this process should then end.
  bool handOver(const QStringList& urls);
  // Serves later starts; false when the socket cannot be had.
  bool listen(Handlers handlers);

 private:
  void serve(class QLocalSocket* socket);

  QString path_;
  QLocalServer server_;
  Handlers handlers_;
};

}  // namespace zyvra::runner
