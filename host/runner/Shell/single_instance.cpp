#include "Shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cerrno>

namespace zyvra::runner {
namespace {

constexpr const char* kReopen = "reopen";
constexpr const char* kUrlPrefix = "url ";

// A folder only this user can enter: made 0700 when missing, refused when it is a link, another
// user's, or open to others, since whoever owns the socket receives the sign-in callbacks.
bool privateFolder(const QByteArray& folder) {
  if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// The peer of a connected local socket is this user.
bool peerIsThisUser(qintptr descriptor) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  return descriptor >= 0 &&
         ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         length == sizeof peer && peer.uid == ::getuid();
}

}  // namespace

QString SingleInstance::defaultSocketPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray folder =
      !runtime.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(runtime))
          ? runtime + "/zyvra"
          : QDir::tempPath().toLocal8Bit() + "/zyvra-" + QByteArray::number(::getuid());
  // Without a folder of its own there is no single-instance socket: each start runs alone.
  if (!privateFolder(folder)) return {};
  return QString::fromLocal8Bit(folder) + QStringLiteral("/instance.sock");
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.setMaxPendingConnections(8);
}

bool SingleInstance::handOver(const QStringList& urls) {
  if (path_.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(kWaitMs)) return false;
  // URLs, sign-in callbacks among them, go only to an instance of this user.
  if (!peerIsThisUser(socket.socketDescriptor())) {
    socket.abort();
    return false;
  }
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
  if (path_.isEmpty()) return false;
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
  if (!peerIsThisUser(socket->socketDescriptor())) {
    socket->abort();
    socket->deleteLater();
    return;
  }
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
