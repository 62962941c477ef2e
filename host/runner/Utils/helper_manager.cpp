/*
 * Carries requests from the application to a daemon over a socket, and turns the tunnel status off
 * when that link is lost. A request passes from the manager to a proxy, which checks the kind of
 * the reply, and on to a connection, which opens a stream on demand. A failed connect makes the
 * proxy have the manager drop the connection, while an ended stream reaches the manager through
 * the interruption handler and leaves the connection in use. Handlers and the delegate are called
 * with the mutex over the shared fields released, because they may need that mutex themselves.
 */
#include "Utils/helper_manager.hpp"

#include <zyvra/ipc/client.hpp>
#include <zyvra/ipc/helper_protocol.hpp>

#include "Utils/path_util.hpp"
#include "Utils/routine_log.hpp"

namespace zyvra {
namespace {

constexpr std::string_view kLogFile = "HelperManager";
constexpr std::string_view kQueueLabel = "com.zyvra.helperManager";

// Only the first two kinds use `text`; for the others it is dropped. For example, vpnStatusChaotic
// with "7" gives "vpnStatus is chaotic [7]".
std::string describe(HelperError::Kind kind, const std::string& text) {
  using Kind = HelperError::Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. Until it gets a case, a new kind would have an empty description.
  switch (kind) {
    case Kind::vpnStatusChaotic:
      return "vpnStatus is chaotic [" + text + "]";
    case Kind::vpnConfPathBuildFailed:
      return "vpn config path build failed [" + text + "]";
    case Kind::helperInstallOrUpdateFailed:
      return "unable to install or update Helper";
    case Kind::helperProxyCreateFailed:
      return "unable to create Helper proxy";
    case Kind::vpnConfigNotExist:
      return "vpn config not exist";
    case Kind::vpnCoreStartFailed:
      return "unable to start VPN core";
    case Kind::vpnCoreReloadFailed:
      return "unable to reload VPN core";
    case Kind::vpnCoreStopFailed:
      return "unable to stop VPN core";
    case Kind::dnsOverrideFailed:
      return "unable to override DNS";
    case Kind::dnsRestoreFailed:
      return "unable to restore DNS";
    case Kind::vpnHomeDirPathBuildFailed:
      return "vpn home dir path build failed";
  }
  return {};
}

std::string interruptedText() {
  return "XPC Connection Interrupted - the Helper probably exits or crashes. (If crash, You might "
         "find a crash report at " +
         std::string(PathUtil::kSysDiagnosticReports) + ")";
}

// Made on this side when a reply arrived but holds another type than the method promises. It does
// not pass through HelperProxy::failed(), so the connection is kept.
ipc::Error unexpectedReply(std::string_view sel) {
  return ipc::Error{ipc::ErrorKind::BadFrame,
                    "the reply to \"" + std::string(sel) + "\" is not of the method's kind"};
}

}  // namespace

std::optional<VPNStatus> vpnStatusFromRawValue(std::int64_t number) {
  // The range is checked on the 64-bit number, before the cast narrows it. 3 gives disconnecting
  // and 4 gives none; without the check, 4294967298 (2^32 + 2) could be cut down to 2 and read as
  // on.
  if (number < 0 || number > 3) return std::nullopt;
  return static_cast<VPNStatus>(number);
}

HelperError::HelperError(Kind kind, std::string text)
    : kind_(kind), description_(describe(kind, text)) {}

const std::string& helperLabel() {
  // Built once, on the first call, as "com.zyvra.zyvra-mac.Helper"; the returned reference stays
  // valid until the program ends.
  static const std::string label = std::string(hostBundleIdentifier) + ".Helper";
  return label;
}

// ---- HelperConnection ----

class HelperConnection::Stream {
 public:
  // Null until the connect succeeds. The wrapper exists before its client so that the client's end
  // callback can be given an address to identify the stream by. stream() publishes a Stream only
  // after this is set, so code that reads stream_ may use the client without a null check.
  std::unique_ptr<ipc::Client> client;
};

// The constructor is private so that each connection is owned by a shared_ptr; without one,
// weak_from_this() in stream() would be empty and ended streams would go unnoticed.
std::shared_ptr<HelperConnection> HelperConnection::make(Options options, Handlers handlers) {
  return std::shared_ptr<HelperConnection>(
      new HelperConnection(std::move(options), std::move(handlers)));
}

HelperConnection::HelperConnection(Options options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {}

HelperConnection::~HelperConnection() = default;

// Returns the open stream, or connects and stores a new one. The lock is taken twice, before and
// after the connect, so whatever was checked the first time must be checked again the second time.
std::expected<std::shared_ptr<HelperConnection::Stream>, HelperConnection::CallError>
HelperConnection::stream() {
  const auto invalidatedError = [] {
    // connectFailed is false here, so a proxy that still holds an invalidated connection gets a
    // Closed error without starting the manager's proxy error handling again.
    return std::unexpected(
        CallError{ipc::Error{ipc::ErrorKind::Closed, "the connection was invalidated"}, false});
  };
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return invalidatedError();
    if (stream_ && stream_->client->valid()) return stream_;
  }
  // The connect (up to its limit) runs without the lock, so that other callers and
  // invalidate() are not held behind it.
  auto fresh = std::make_shared<Stream>();
  ipc::ClientOptions client;
  client.socket_path = options_.socketPath;
  client.server_uid = options_.serverUid;
  client.connect_limit = options_.connectLimit;
  client.call_limit = options_.callLimit;
  // The raw pointer is only compared in streamEnded(), never dereferenced, so it may outlive its
  // Stream. The weak reference keeps the client from owning the connection that owns it.
  client.invalidated = [weak = weak_from_this(), raw = fresh.get()] {
    if (auto self = weak.lock()) self->streamEnded(raw);
  };
  auto connected = ipc::Client::connect(std::move(client));
  if (!connected) return std::unexpected(CallError{connected.error(), true});
  fresh->client = std::move(*connected);

  std::shared_ptr<Stream> stale;  // destroyed after the lock: its reader may be waiting for it
  std::unique_lock lock(mutex_);
  // invalidate() may have run during the connect. Storing the new stream now would leave an open
  // stream on a connection that has already reported its end.
  if (invalidated_) {
    // Unlocked first because ending the client can lead to streamEnded(), which takes this same
    // mutex.
    lock.unlock();
    fresh->client->invalidate();
    return invalidatedError();
  }
  // Another caller connected meanwhile: its stream is used, this one ends unused.
  if (stream_ && stream_->client->valid()) {
    auto current = stream_;
    lock.unlock();
    fresh->client->invalidate();
    return current;
  }
  stale = std::move(stream_);
  stream_ = fresh;
  // Counts stored streams, not attempts: when two callers connect at once and the first one's
  // stream is still valid, the second discards its own and the count rises by 1.
  ++connects_;
  return fresh;
}

// Tells an interruption from an expected end by looking at stream_. If it still holds the ended
// stream, nobody here asked for the end, and the handler runs. If it is empty or holds another
// stream, the end came from invalidate(), from a stream that was never stored or from one already
// replaced, and nothing is reported.
void HelperConnection::streamEnded(const Stream* ended) {
  std::shared_ptr<Stream> gone;  // last here: the client then ends on its own reader thread
  bool interrupted = false;
  {
    std::lock_guard lock(mutex_);
    if (stream_.get() == ended) {
      gone = std::move(stream_);
      interrupted = !invalidated_;
    }
  }
  // Called after the lock is released, so the handler may use this connection again. The callback
  // set in stream() holds a shared reference meanwhile, which keeps the object alive.
  if (interrupted && handlers_.interruption) handlers_.interruption(*this);
}

// The local `open` shares ownership of the stream, so it survives the call even if another thread
// invalidates or replaces it. Nothing is retried: an error on an open stream goes back with
// connectFailed false, and a later call makes the new connect.
std::expected<ipc::Value, HelperConnection::CallError> HelperConnection::call(
    std::string_view sel, std::vector<ipc::Argument> args) {
  auto open = stream();
  if (!open) return std::unexpected(open.error());
  auto reply = (*open)->client->call(sel, std::move(args));
  if (!reply) return std::unexpected(CallError{reply.error(), false});
  return std::move(*reply);
}

std::expected<void, HelperConnection::CallError> HelperConnection::send(
    std::string_view sel, std::vector<ipc::Argument> args) {
  auto open = stream();
  if (!open) return std::unexpected(open.error());
  auto sent = (*open)->client->send(sel, std::move(args));
  if (!sent) return std::unexpected(CallError{sent.error(), false});
  return {};
}

// Can be called repeatedly and from several threads: the first caller sets the flag under the lock
// and does the work, and later ones return without running the handler.
void HelperConnection::invalidate() {
  std::shared_ptr<Stream> open;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
    // Emptying stream_ under the lock makes streamEnded() find no match, so a deliberate end is
    // not also reported as an interruption.
    open = std::move(stream_);
  }
  if (open) open->client->invalidate();
  open.reset();  // pending calls have failed once the client is gone
  if (handlers_.invalidation) handlers_.invalidation(*this);
}

bool HelperConnection::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

int HelperConnection::connectCount() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

// ---- HelperProxy ----

HelperProxy::HelperProxy(std::shared_ptr<HelperConnection> connection,
                         std::weak_ptr<HelperManager> manager)
    : connection_(std::move(connection)), manager_(std::move(manager)) {}

// The manager is held weakly, so when it is already gone the error is just returned to the caller.
void HelperProxy::failed(const HelperConnection::CallError& error) {
  // An ended stream is the interruption handler's; a time-out leaves the connection as it is.
  if (!error.connectFailed) return;
  if (auto manager = manager_.lock()) manager->proxyFailed(connection_, error.error);
}

// The manager's handling runs before the error is returned, so after a failed connect the caller
// already finds the connection dropped and the status off. CallError is reduced to its ipc::Error
// here, so callers of the proxy can't see connectFailed.
HelperProxy::Result<ipc::Value> HelperProxy::call(std::string_view sel,
                                                  std::vector<ipc::Argument> args) {
  auto reply = connection_->call(sel, std::move(args));
  if (!reply) {
    failed(reply.error());
    return std::unexpected(reply.error().error);
  }
  return std::move(*reply);
}

HelperProxy::Result<void> HelperProxy::send(std::string_view sel, std::vector<ipc::Argument> args) {
  auto sent = connection_->send(sel, std::move(args));
  if (!sent) {
    failed(sent.error());
    return std::unexpected(sent.error().error);
  }
  return {};
}

// The outer result tells whether an answer came, and the bool is the daemon's answer. A caller
// must check both: a reply of false is a successful call.
HelperProxy::Result<bool> HelperProxy::boolCall(std::string_view sel) {
  auto reply = call(sel, {});
  if (!reply) return std::unexpected(reply.error());
  if (const bool* value = std::get_if<bool>(&*reply)) return *value;
  return std::unexpected(unexpectedReply(sel));
}

HelperProxy::Result<std::optional<std::string>> HelperProxy::getVersion(
    const std::optional<std::string>& configDir) {
  auto reply = call(ipc::selector::kGetVersion, {configDir});
  if (!reply) return std::unexpected(reply.error());
  // An empty reply is a success without a version, not an error, so callers have three cases to
  // handle: an error, none and a text.
  if (std::holds_alternative<std::monostate>(*reply)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*reply)) return *text;
  return std::unexpected(unexpectedReply(ipc::selector::kGetVersion));
}

HelperProxy::Result<void> HelperProxy::uninstall() { return send(ipc::selector::kUninstall, {}); }

HelperProxy::Result<std::optional<ipc::ErrorValue>> HelperProxy::startTarvonic(
    const std::string& homeDir, const std::string& configPath, const std::string& set) {
  auto reply = call(ipc::selector::kStartTarvonic, {homeDir, configPath, set});
  if (!reply) return std::unexpected(reply.error());
  // An empty reply means that the core started. An error sent by the daemon is returned as a
  // value, so has_value() on the result is true even when the start failed; the inner optional has
  // to be checked as well.
  if (std::holds_alternative<std::monostate>(*reply)) return std::nullopt;
  if (const auto* error = std::get_if<ipc::ErrorValue>(&*reply)) return *error;
  return std::unexpected(unexpectedReply(ipc::selector::kStartTarvonic));
}

HelperProxy::Result<bool> HelperProxy::stopTarvonic() {
  return boolCall(ipc::selector::kStopTarvonic);
}

HelperProxy::Result<bool> HelperProxy::reloadTarvonic() {
  return boolCall(ipc::selector::kReloadTarvonic);
}

HelperProxy::Result<void> HelperProxy::signOut() { return send(ipc::selector::kSignOut, {}); }

HelperProxy::Result<bool> HelperProxy::takeOverDNS() {
  return boolCall(ipc::selector::kTakeOverDNS);
}

HelperProxy::Result<bool> HelperProxy::restoreDNS() { return boolCall(ipc::selector::kRestoreDNS); }

// ---- HelperManager ----

HelperManagerOptions HelperManagerOptions::standard() {
  // `connection` keeps its defaults: server uid 0, 5 seconds to connect and 30 seconds for a call.
  // A request that has to connect first can therefore block for about 35 seconds.
  HelperManagerOptions options;
  options.configFolder = [] { return PathUtil::zyvraConfigPath(); };
  options.preparation = ConfigPreparation::standard();
  options.install = HelperInstallOptions::standard();
  return options;
}

namespace {

// Holds what the shell supplies until shared() copies it into the manager's options.
struct Presenters {
  std::shared_ptr<apple_extension::AlertPresenter> alerts;
  std::shared_ptr<apple_extension::Clipboard> clipboard;
  std::function<std::optional<std::string>(std::string_view key)> text;
};

Presenters& sharedPresenters() {
  static Presenters presenters;
  return presenters;
}

}  // namespace

void HelperManager::setSharedPresenters(std::shared_ptr<apple_extension::AlertPresenter> alerts,
                                        std::shared_ptr<apple_extension::Clipboard> clipboard) {
  sharedPresenters().alerts = std::move(alerts);
  sharedPresenters().clipboard = std::move(clipboard);
}

void HelperManager::setSharedTexts(
    std::function<std::optional<std::string>(std::string_view key)> lookup) {
  sharedPresenters().text = std::move(lookup);
}

const std::shared_ptr<HelperManager>& HelperManager::shared() {
  // Built on the first call, with the presenters as they are then. Anything set later stays in
  // sharedPresenters() and does not reach this manager.
  static const auto manager = [] {
    auto options = HelperManagerOptions::standard();
    options.install.alerts = sharedPresenters().alerts;
    options.install.clipboard = sharedPresenters().clipboard;
    options.install.text = sharedPresenters().text;
    return std::make_shared<HelperManager>(std::move(options));
  }();
  return manager;
}

HelperManager::HelperManager(HelperManagerOptions options)
    : options_(std::move(options)), queue_(dispatch::SerialQueue::make(std::string(kQueueLabel))) {}

// Releases what it holds; an open stream ends with its last owner.
HelperManager::~HelperManager() = default;

// Takes only mutex_, not statusWrites_, so it does not wait for a running delegate call, and the
// delegate itself may call it.
VPNStatus HelperManager::vpnStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void HelperManager::setVpnStatus(VPNStatus status) {
  // Held until the delegate returns, so a second thread's write can't overtake this notification.
  // It is always taken before mutex_; taking them in the opposite order elsewhere could deadlock.
  std::lock_guard writes(statusWrites_);
  std::shared_ptr<HelperManagerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    // The weak pointer is locked into a local, which keeps the delegate alive during the call
    // below even if its owner lets go of it.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->vpnStatusDidChange(status);
}

// The test and the write happen under one lock, so when several notices of a lost link arrive
// together, the first one turns the status off and the others return without a delegate call.
// Calling vpnStatus() and then setVpnStatus() would leave a gap between the two.
void HelperManager::turnOffUnlessOff() {
  std::lock_guard writes(statusWrites_);
  std::shared_ptr<HelperManagerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (status_ == VPNStatus::off) return;
    status_ = VPNStatus::off;
    delegate = delegate_.lock();
  }
  if (delegate) delegate->vpnStatusDidChange(VPNStatus::off);
}

void HelperManager::setDelegate(const std::shared_ptr<HelperManagerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<HelperManagerDelegate> HelperManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// Returns the existing connection or makes one under the lock, so concurrent callers share the
// same object. Making it contacts nobody, so the lock is not held during a connect.
std::shared_ptr<HelperConnection> HelperManager::createConnection() {
  std::lock_guard lock(mutex_);
  if (connection_) return connection_;
  HelperConnection::Handlers handlers;
  // The handlers hold the manager weakly because the manager owns the connection; a shared
  // reference would form a cycle and neither would be destroyed.
  handlers.invalidation = [weak = weak_from_this()](const HelperConnection& connection) {
    if (auto self = weak.lock()) self->connectionInvalidated(&connection);
  };
  handlers.interruption = [weak = weak_from_this()](const HelperConnection&) {
    if (auto self = weak.lock()) self->connectionInterrupted();
  };
  connection_ = HelperConnection::make(options_.connection, std::move(handlers));
  return connection_;
}

std::shared_ptr<HelperConnection> HelperManager::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

void HelperManager::dropConnection() {
  std::shared_ptr<HelperConnection> current;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but invalidated after it: invalidate() runs connectionInvalidated()
    // on this thread, which locks the same non-recursive mutex.
    current = std::move(connection_);
  }
  if (current) current->invalidate();
}

void HelperManager::proxyFailed(const std::shared_ptr<HelperConnection>& connection,
                                const ipc::Error& error) {
  {
    std::lock_guard lock(mutex_);
    // A newer connection than the failed one is left alone.
    if (connection_ == connection) connection_.reset();
  }
  logRoutine(logger_kit::Level::error, kLogFile, "getHelperProxy(result:)",
             "Failed to get proxy: " + error.text);
  // Comes after the block above, because the invalidation handler locks mutex_ again. That handler
  // also turns the status off, so a failed connect ends with the status off.
  connection->invalidate();
}

void HelperManager::connectionInvalidated(const HelperConnection* connection) {
  {
    std::lock_guard lock(mutex_);
    // After dropConnection() or proxyFailed() the field has already been emptied. The comparison
    // matters when the connection was invalidated directly: it is then forgotten here, while a
    // newer one stays.
    if (connection_.get() == connection) connection_.reset();
  }
  logRoutine(logger_kit::Level::error, kLogFile, "createConnection()",
             "XPC Connection Invalidated");
  turnOffUnlessOff();
}

// Unlike an invalidation, this leaves connection_ in place, since the next call on it opens a new
// stream.
void HelperManager::connectionInterrupted() {
  logRoutine(logger_kit::Level::error, kLogFile, "createConnection()", interruptedText());
  turnOffUnlessOff();
}

// Each call makes a new proxy, but proxies share the manager's current connection. One kept past
// dropConnection() stays tied to the invalidated connection and gets errors, so ask for a new
// proxy after a drop.
std::shared_ptr<HelperProxy> HelperManager::helperProxy() {
  return std::make_shared<HelperProxy>(createConnection(), weak_from_this());
}

std::optional<std::string> HelperManager::queryHelperVersion() {
  auto proxy = helperProxy();
  std::optional<std::string> folder;
  // Both an unset function and a path that can't be built leave `folder` empty, and the query is
  // still sent.
  if (options_.configFolder) {
    if (auto path = options_.configFolder()) folder = path->string();
  }
  auto version = proxy->getVersion(folder);
  // The cause in version.error() is not passed on: a failed connect, a time-out and a reply of the
  // wrong kind all become this one error. An empty reply does not throw and returns none.
  if (!version) throw HelperError(HelperError::Kind::helperProxyCreateFailed);
  return *version;
}

std::future<std::optional<std::string>> HelperManager::getHelperVersion() {
  // The job owns a shared reference, so the manager lives until the query has ended. Don't wait
  // for the future from a job on this same serial queue: the query could not start before that job
  // finished.
  return queue_->submit([self = shared_from_this()] { return self->queryHelperVersion(); });
}

}  // namespace zyvra
