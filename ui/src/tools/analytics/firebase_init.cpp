/*
 * Turns Qt messages and failures of detached tasks into "crash" events. init() installs both
 * handlers; onQtMessage passes a message on to the earlier handler, then selects by severity and
 * origin, and recordError applies isRecorded before writing through setEvent. The user id set by
 * setUserId is shared between threads under one mutex.
 */
#include <QtGlobal>
#include <cstdio>
#include <mutex>
#include <regex>

#include "router/detach.hpp"
#include "tools/analytics/firebase_utils.hpp"

namespace appcore::tools::analytics {
namespace {

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

std::string& userId() {
  static std::string id;
  return id;
}

QtMessageHandler& previousHandler() {
  static QtMessageHandler handler = nullptr;
  return handler;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

thread_local bool recording = false;  // a record that itself logs must not record again

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler()) {
    previousHandler()(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
  // Warnings count only when they come from QML or JavaScript; critical and fatal messages count
  // from anywhere.
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  // Qt leaves these pointers null when a message has no context, and a string_view must not be
  // built from null.
  const std::string_view category = context.category ? context.category : "";
  const std::string_view file = context.file ? context.file : "";
  const bool fromQml = category == "qml" || category == "js" || endsWith(file, ".qml");
  if (type == QtWarningMsg && !fromQml) return;
  FirebaseUtils::recordError("qt", category, message.toStdString());
}

}  // namespace

bool FirebaseUtils::isRecorded(std::string_view category, std::string_view message) {
  // Matches "HTTP 304" and "status code: 304"; the closing word boundary keeps "HTTP 3040" out.
  static const std::regex notModified(R"((HTTP|[Ss]tatus)[^0-9]{0,16}304\b)");
  if (std::regex_search(message.begin(), message.end(), notModified)) return false;
  for (const std::string_view ignored :
       {"qt.scenegraph", "qt.rhi", "qt.quick.image", "qt.gui.imageio", "qt.svg"}) {
    if (startsWith(category, ignored)) return false;
  }
  // The image provider's failures, whatever the item's type is called in its file.
  static const std::regex imageFailure(
      R"(QML \w+: (Cannot open|Error decoding|Error transferring|Failed to get image|Invalid image))");
  return !std::regex_search(message.begin(), message.end(), imageFailure);
}

void FirebaseUtils::recordError(std::string_view source, std::string_view category,
                                std::string_view message) {
  if (recording || !isRecorded(category, message)) return;
  // The flag is per thread, so a record in progress here does not suppress those of other threads.
  recording = true;
  std::string user;
  {
    // The id is copied so that the lock is not held during the file write.
    std::lock_guard guard(lock());
    user = userId();
  }
  setEvent("crash", {{"source", std::string(source)},
                     {"category", std::string(category)},
                     {"message", std::string(message)},
                     {"userId", user}});
  recording = false;
}

QCoro::Task<void> FirebaseUtils::init() {
  std::error_code error;
  std::filesystem::create_directories(eventsFile().parent_path(), error);
  {
    std::lock_guard guard(lock());
    static bool installed = false;
    // A second installation would store onQtMessage as its own previous handler, and each message
    // would then recurse without end.
    if (!installed) {
      previousHandler() = qInstallMessageHandler(onQtMessage);
      installed = true;
    }
  }
  router::setUnhandledErrorHandler(
      [](const std::string& what) { recordError("detach", "", what); });
  co_return;
}

QCoro::Task<void> FirebaseUtils::setUserId(std::string id) {
  std::lock_guard guard(lock());
  userId() = std::move(id);
  co_return;
}

}  // namespace appcore::tools::analytics
