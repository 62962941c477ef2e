#include "Shell/single_instance.hpp"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace zyvra::runner {
namespace {

constexpr const char* kReopen = "reopen";
constexpr const char* kUrlPrefix = "url ";

}  // namespace

QString SingleInstance::defaultSocketPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(runtime))) {
    const QString folder = QString::fromLocal8Bit(runtime) + QStringLiteral("/zyvra");
    QDir().mkpath(folder);
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder + QStringLiteral("/instance.sock");
  }
  return QDir::tempPath() + QStringLiteral("/zyvra-%1.sock").arg(::getuid());
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.setMaxPendingConnections(8);
}

bool SingleInstance::handOver(const QStringList& urls) {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(kWaitMs)) return false;
  QByteArray message = QByteArray(kReopen) + '\n';
  for (const QString& url : urls) {
    // One line per URL: a line break inside one would split it.
    if (url.contains(QLatin1Char('\n')) || url.contains(QLatin1Char('\r'))) continue;
    message += QByteArray(kUrlPrefix) + url.toUtf8() + '\n';
  }
  if (message.size() > kMaxMessage) message.truncate(message.lastIndexOf('\n', kMaxMessage) + 1);
  socket.write(message);
  bool sent = socket.waitForBytesWritten(kWaitMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWaitMs);
  return sent;
}

bool SingleInstance::listen(Handlers handlers) {
  handlers_ = std::move(handlers);
  if (!server_.listen(path_)) {
    // A socket left by an instance that died: nobody answers on it, so it can go.
    if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
    QLocalSocket probe;
    probe.connectToServer(path_);
    if (probe.waitForConnected(kWaitMs)) return false;
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_)) return false;
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) serve(socket);
  });
  return true;
}

void SingleInstance::serve(QLocalSocket* socket) {
  socket->setParent(this);
  auto buffer = std::make_shared<QByteArray>();
  auto consume = [this, socket, buffer] {
    *buffer += socket->readAll();
    if (buffer->size() > kMaxMessage) {
      socket->abort();
      return;
    }
    qsizetype end;
    while ((end = buffer->indexOf('\n')) >= 0) {
      const QByteArray line = buffer->left(end);
      buffer->remove(0, end + 1);
      if (line == kReopen) {
        if (handlers_.reopen) handlers_.reopen();
      } else if (line.startsWith(kUrlPrefix)) {
        if (handlers_.url) handlers_.url(QString::fromUtf8(line.mid(4)));
      }
    }
  };
  connect(socket, &QLocalSocket::readyRead, this, consume);
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  // A peer that never finishes is not kept.
  QPointer<QLocalSocket> guard(socket);
  QTimer::singleShot(kWaitMs * 2, this, [guard] {
    if (guard) guard->abort();
  });
}

}  // namespace zyvra::runner
