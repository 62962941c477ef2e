/*
 * Lets a local client navigate the running application and read what it shows, one JSON line in
 * and one out. The driver is a child of the view and each client socket a child of the driver, so
 * they go when the view goes. serve() cuts the stream into lines and turns bad input and
 * exceptions into error replies, answer() applies the command to the current router, and state()
 * and find() build the reply. Commands run inside the socket's signal handler, so a slow one holds
 * up the event loop.
 */
#include "page/prepare/route_driver.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSet>
#include <iostream>

#include "components/dialog/dialog_utils.hpp"
#include "global/global_state.hpp"
#include "internationalization/translation_store.hpp"
#include "router/router.hpp"

namespace appcore::prepare {
namespace {

// Longer lines are no command of a test's.
constexpr qint64 kLineLimit = 64 * 1024;

// The shape of a refusal: an op "jump" is answered with ok false and the error "unknown op jump".
QJsonObject failure(const QString& text) {
  return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// Walks up to the root because opacity is not passed down as a value: a label with opacity 1 in a
// pop-up faded to 0 still reports itself visible.
bool shown(const QQuickItem* item) {
  for (; item; item = item->parentItem()) {
    if (!item->isVisible() || item->opacity() <= 0) return false;
  }
  return true;
}

// The shown items of that name at or below `item`, by the tree of items: a repeater's delegates
// and a pop-up's contents are no QObject children of the page.
void collect(QQuickItem* item, const QString& name, QSet<QQuickItem*>& seen, QJsonArray& found) {
  // An invisible item hides its children too, so the whole branch is dropped. `seen` keeps an item
  // reached from two starting points from being listed twice.
  if (!item || !item->isVisible() || seen.contains(item)) return;
  seen.insert(item);
  // Opacity is checked on a name match, not while descending, so the walk up to the root is made
  // for matches alone.
  if (item->objectName() == name && shown(item)) {
    // From the item's own coordinates to the window's: an unscaled item at (10, 30) in a page at
    // (0, 50) is reported at (10, 80).
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QJsonObject entry{{QStringLiteral("x"), box.x()},
                      {QStringLiteral("y"), box.y()},
                      {QStringLiteral("width"), box.width()},
                      {QStringLiteral("height"), box.height()}};
    // Invalid for an item without a `text` property; the key is then left out, which differs from
    // an empty text.
    const QVariant text = item->property("text");
    if (text.isValid()) entry.insert(QStringLiteral("text"), text.toString());
    found.append(entry);
  }
  // Goes on below a match as well, so nested items of the same name are listed, the outer one
  // first.
  for (QQuickItem* child : item->childItems()) collect(child, name, seen, found);
}

}  // namespace

void RouteDriver::startFromEnvironment(QQuickWidget& view) {
  const QString path = qEnvironmentVariable(kVariable);
  if (path.isEmpty()) return;
  // The view is the parent and deletes the driver; the delete below covers the case where
  // listening failed, and the application goes on without it.
  auto* driver = new RouteDriver(view, path);
  if (!driver->listening()) {
    std::cerr << "Zyvra: the test driver cannot listen at " << path.toStdString() << "\n";
    delete driver;
  }
}

RouteDriver::RouteDriver(QQuickWidget& view, const QString& path)
    : QObject(&view), view_(&view), server_(new QLocalServer(this)) {
  // Has to come before listen(), which creates the socket with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->listen(path);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) serve(client);
  });
}

bool RouteDriver::listening() const { return server_->isListening(); }

void RouteDriver::serve(QLocalSocket* client) {
  client->setParent(this);
  // Deferred, because the disconnect can happen inside the readyRead handler below, which still
  // uses the client afterwards.
  connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
  // disconnectFromServer() sends what is still waiting to be written before it closes, so the
  // client gets the reason. The state is no longer connected after it, which ends further reading.
  const auto refuse = [](QLocalSocket* client, const QString& text) {
    client->write(QJsonDocument(failure(text)).toJson(QJsonDocument::Compact) + '\n');
    client->disconnectFromServer();
  };
  connect(client, &QLocalSocket::readyRead, client, [this, client, refuse] {
    // An unfinished line stays in the buffer until more data arrives. The state is tested each
    // round because a command may have ended the connection.
    while (client->state() == QLocalSocket::ConnectedState && client->canReadLine()) {
      const QByteArray line = client->readLine(kLineLimit);
      // Cut at the limit, the rest of the line would read as a command of its own.
      if (!line.endsWith('\n')) return refuse(client, QStringLiteral("line too long"));
      // Text that does not parse gives a null document, so it gets the same reply as a valid array
      // or number.
      const QJsonDocument command = QJsonDocument::fromJson(line);
      QJsonObject reply;
      try {
        reply = command.isObject() ? answer(command.object())
                                   : failure(QStringLiteral("not a JSON object"));
      } catch (const std::exception& error) {  // a command's fault is its reply, never the app's
        reply = failure(QString::fromUtf8(error.what()));
      }
      // The compact form has no line breaks of its own; an indented one would break the rule of
      // one line for each reply.
      client->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    }
    // No complete line is left here, so the buffered bytes belong to one unfinished line. Without
    // this check a client that sends no newline could fill the buffer without end.
    if (client->state() == QLocalSocket::ConnectedState && client->bytesAvailable() >= kLineLimit) {
      refuse(client, QStringLiteral("line too long"));
    }
  });
}

// Every op needs a router, `state` included, so a client that connects early can repeat its
// command until the error goes. A missing field reads as an empty string.
QJsonObject RouteDriver::answer(const QJsonObject& command) {
  router::Router* router = router::Router::current();
  if (!router) return failure(QStringLiteral("no router yet"));
  const QString op = command.value(QStringLiteral("op")).toString();
  const QString route = command.value(QStringLiteral("route")).toString();
  if (op == QStringLiteral("push")) {
    try {
      // Without "arguments" the variant is invalid; a JSON object arrives as a map.
      router->toNamed(route, command.value(QStringLiteral("arguments")).toVariant());
    } catch (const std::exception& error) {
      return failure(QString::fromStdString(error.what()));
    }
    return state();
  }
  if (op == QStringLiteral("back")) {
    router->back();
    return state();
  }
  if (op == QStringLiteral("popUntil")) {
    router->popUntil(route);
    return state();
  }
  if (op == QStringLiteral("state")) return state();
  if (op == QStringLiteral("find")) return find(command.value(QStringLiteral("name")).toString());
  return failure(QStringLiteral("unknown op ") + op);
}

QJsonObject RouteDriver::state() const {
  router::Router* router = router::Router::current();
  const auto& overlay = components::DialogUtils::overlay();
  // Asked from the first moment the socket listens, before the start-up has read the stored user.
  const auto& global = global::GlobalState::instance();
  const bool signedIn = global.signState.hasValue() && global.isSignIn();
  return {
      {QStringLiteral("ok"), true},
      {QStringLiteral("route"), router ? router->currentRoute() : QString()},
      {QStringLiteral("depth"), router ? router->depth() : 0},
      {QStringLiteral("loading"), overlay.loadingVisible()},
      {QStringLiteral("dialogs"), static_cast<int>(overlay.entries().size())},
      {QStringLiteral("signedIn"), signedIn},
      {QStringLiteral("rtl"), i18n::isRtlLanguage(i18n::TranslationStore::instance().locale())}};
}

QJsonObject RouteDriver::find(const QString& name) const {
  QJsonArray found;
  QSet<QQuickItem*> seen;
  // The view pointer clears itself when the view is destroyed, and the root is null until its
  // source has loaded. Either way the reply is still ok, with an empty list.
  QQuickItem* root = view_ ? view_->rootObject() : nullptr;
  if (root) {
    // The page on top of the route stack, and the window's overlay of dialogs and pop-ups.
    auto* stack = qobject_cast<QQuickItem*>(
        qvariant_cast<QObject*>(QQmlProperty::read(root, QStringLiteral("stack"))));
    auto* page =
        stack ? qobject_cast<QQuickItem*>(qvariant_cast<QObject*>(stack->property("currentItem")))
              : nullptr;
    collect(page, name, seen, found);
    if (view_->quickWindow()) {
      for (QQuickItem* child : view_->quickWindow()->contentItem()->childItems()) {
        // Pop-ups can sit beside the root in the window's content. The root itself is skipped,
        // since walking it would take the search beyond the top page.
        if (child != root) collect(child, name, seen, found);
      }
    }
    auto* overlay = qobject_cast<QQuickItem*>(
        qvariant_cast<QObject*>(QQmlProperty::read(root, QStringLiteral("overlay"))));
    collect(overlay, name, seen, found);
  }
  // The list is added to the ordinary state reply, so one command gives the items and the route
  // they were found on.
  QJsonObject reply = state();
  reply.insert(QStringLiteral("items"), found);
  return reply;
}

}  // namespace appcore::prepare
