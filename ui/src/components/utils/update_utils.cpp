/*
 * The update check fetches the feed, picks its highest version and compares that with the running
 * one. A result starts as failed and changes only after the fetch and the parsing have succeeded,
 * so every early exit merely has to add its error text. checkVersionWithUpdater turns the result
 * into a dialog or a log line and then makes sure that one repeating timer exists. The feed
 * address, the CA file and the timer id are process-wide state shared by the static methods.
 */
#include "components/utils/update_utils.hpp"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QVersionNumber>
#include <QXmlStreamReader>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/utils.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"

namespace appcore::utils {
namespace {
constexpr qint64 kMaxFeedBytes = 1 << 20;

struct State {
  QUrl feed;
  std::string caFile;
  // Zero means that no timer runs; both the start and the stop rely on it.
  components::Timing::TimerId schedule = 0;
};
State& state() {
  static State held;
  return held;
}

// A log that is not open raises a logic_error. It is caught here and the line goes to the standard
// log stream, so a background check still completes and can be scheduled again.
void writeLog(const std::string& text) {
  try {
    global::LoggerManager::instance().writeOperationLog(text);
  } catch (const std::logic_error&) {
    std::clog << "operation log not open: " << text << "\n";
  }
}

// The parsed version serves the comparison and the text is what gets shown. They can differ,
// because the parser reads only the leading numbers: "9.1.0-beta" compares as 9.1.0.
struct FeedEntry {
  QVersionNumber version;
  QString text;
  QUrl link;
};

// The newest entry of a Sparkle-style feed: each <item>'s shortVersionString (or version), and
// its enclosure's url (or its <link>).
std::optional<FeedEntry> newestEntry(const QByteArray& xml, QString* error) {
  QXmlStreamReader reader(xml);
  std::optional<FeedEntry> newest;
  FeedEntry item;
  bool inItem = false;
  QString shortVersion, version;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      // This is the local name without its namespace prefix, so "sparkle:version" arrives as
      // "version".
      const auto name = reader.name();
      if (name == u"item") {
        inItem = true;
        // Everything is cleared, so an item that lacks a field can't inherit it from the item
        // before.
        item = {};
        shortVersion.clear();
        version.clear();
      } else if (inItem && name == u"enclosure") {
        const auto attributes = reader.attributes();
        // The enclosure replaces a link found earlier, while a <link> element fills in only when
        // there is none. The enclosure thus wins in either order.
        item.link = QUrl(attributes.value(QStringLiteral("url")).toString());
        for (const auto& attribute : attributes) {
          // An attribute counts only while no value is known; a child element overwrites whatever
          // was found.
          if (attribute.name() == u"shortVersionString" && shortVersion.isEmpty()) {
            shortVersion = attribute.value().toString();
          } else if (attribute.name() == u"version" && version.isEmpty()) {
            version = attribute.value().toString();
          }
        }
      } else if (inItem && name == u"shortVersionString") {
        // This reads on to the matching end tag. A nested element inside would raise a reader
        // error and so reject the whole feed.
        shortVersion = reader.readElementText().trimmed();
      } else if (inItem && name == u"version") {
        version = reader.readElementText().trimmed();
      } else if (inItem && name == u"link" && item.link.isEmpty()) {
        item.link = QUrl(reader.readElementText().trimmed());
      }
    } else if (reader.isEndElement() && reader.name() == u"item") {
      // The item is judged at its end tag, because its children may come in any order.
      inItem = false;
      item.text = shortVersion.isEmpty() ? version : shortVersion;
      item.version = QVersionNumber::fromString(item.text);
      // Text without a leading number gives a null version and is skipped. The comparison goes
      // number by number, so 1.10.0 beats 1.9.0, and of two equal versions the first one stays.
      if (!item.version.isNull() && (!newest || item.version > newest->version)) newest = item;
    }
  }
  // A syntax error discards entries already found, so a feed that was cut off never yields a
  // version.
  if (reader.hasError()) {
    *error = QStringLiteral("the feed is no valid XML: ") + reader.errorString();
    return std::nullopt;
  }
  if (!newest) *error = QStringLiteral("the feed names no version");
  return newest;
}

void showOutcome(const UpdateCheck& result) {
  using components::DialogUtils;
  const auto text = [](const char* key, const std::vector<std::string>& arguments = {}) {
    return QString::fromStdString(i18n::tr(key, arguments));
  };
  switch (result.outcome) {
    case UpdateCheck::Outcome::newer: {
      // The button is pressed long after this function has returned, so the callback holds its own
      // copy of the link.
      const QUrl link = result.link;
      DialogUtils::showInfoDialog(
          text("updateAvailable", {result.version.toStdString(), link.toString().toStdString()}),
          text("update"), std::nullopt, [link] {
            // An entry without a download has an empty link, and then the button opens nothing.
            if (link.isValid()) UrlLauncher::current().open(link);
          });
      break;
    }
    case UpdateCheck::Outcome::current:
      DialogUtils::showInfoDialog(text("latestVersion", {Utils::getAppVersionName()}));
      break;
    case UpdateCheck::Outcome::failed:
      DialogUtils::showInfoDialog(text("updateCheckFailed", {result.error.toStdString()}));
      break;
  }
}

std::string describe(const UpdateCheck& result) {
  switch (result.outcome) {
    case UpdateCheck::Outcome::newer:
      return "checkVersion newer " + result.version.toStdString() + " " +
             result.link.toString().toStdString();
    case UpdateCheck::Outcome::current:
      return "checkVersion current " + result.version.toStdString();
    case UpdateCheck::Outcome::failed:
      break;
  }
  return "checkVersion failed " + result.error.toStdString();
}

QCoro::Task<void> backgroundCheck() {
  // The task is held in this coroutine's frame until it is done, which lets the timer callback
  // start the check and return at once.
  auto task = UpdateUtils::checkVersionWithUpdater(true);
  co_await std::move(task);
}
}  // namespace

void UpdateUtils::setFeed(QUrl url, std::string caFile) {
  state().feed = std::move(url);
  state().caFile = std::move(caFile);
}

// The parameters are taken by value because they must survive the suspension. A later setFeed
// therefore doesn't affect a check under way.
QCoro::Task<UpdateCheck> UpdateUtils::check(QUrl feed, QString currentVersion, std::string caFile) {
  UpdateCheck result;
  if (!feed.isValid() || feed.isEmpty()) {
    result.error = QStringLiteral("no update feed is set");
    co_return result;
  }
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!caFile.empty()) {
    const auto certificates = QSslCertificate::fromPath(
        QString::fromStdString(caFile), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    // An unreadable or empty CA file ends the check with its own message instead of a TLS error
    // that hides the cause.
    if (certificates.isEmpty()) {
      result.error = QStringLiteral("the trusted CA file holds no certificate: ") +
                     QString::fromStdString(caFile);
      co_return result;
    }
    // The extra CA joins the system's certificates and does not replace them.
    ssl.addCaCertificates(certificates);
  }
  // One manager per check: no connection or TLS state carries over between checks.
  auto manager = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request(feed);
  request.setTransferTimeout(static_cast<int>(kFetchTimeout.count()));
  request.setSslConfiguration(ssl);
  // The reply is declared after the manager, so it is destroyed first. In the reverse order the
  // manager would delete it as its child, and then the pointer would delete it again.
  std::unique_ptr<QNetworkReply> reply(manager->get(request));
  // The request's own timeout of 15 seconds applies to a stalled transfer. This limit of 16
  // seconds covers the whole wait, and the extra second lets the request report its own error
  // first.
  co_await qCoro(reply.get()).waitForFinished(kFetchTimeout + std::chrono::milliseconds(1000));
  if (!reply->isFinished()) {
    reply->abort();
    result.error = QStringLiteral("the feed did not answer in time");
    co_return result;
  }
  if (reply->error() != QNetworkReply::NoError) {
    result.error = reply->errorString();
    co_return result;
  }
  // One byte more than the limit is read, so a feed of exactly 1 MiB passes and a larger one is
  // noticed.
  const QByteArray body = reply->read(kMaxFeedBytes + 1);
  if (body.size() > kMaxFeedBytes) {
    result.error = QStringLiteral("the feed is larger than 1 MiB");
    co_return result;
  }
  // The parser writes its reason straight into the result, so an empty return needs no further
  // text.
  const auto newest = newestEntry(body, &result.error);
  if (!newest) co_return result;
  result.version = newest->text;
  result.link = newest->link;
  const QVersionNumber ours = QVersionNumber::fromString(currentVersion);
  // A feed that is equal to or older than ours counts as current. The result then still carries
  // the feed's version, and that is what the log line shows.
  result.outcome =
      newest->version > ours ? UpdateCheck::Outcome::newer : UpdateCheck::Outcome::current;
  co_return result;
}

QCoro::Task<void> UpdateUtils::checkVersionWithUpdater(bool inBackground) {
  auto task =
      check(state().feed, QString::fromStdString(Utils::getAppVersionName()), state().caFile);
  const UpdateCheck result = co_await std::move(task);
  if (inBackground) {
    writeLog(describe(result));
  } else {
    showOutcome(result);
  }
  // The timer starts after the first check whatever its outcome, so a failed one is repeated the
  // next day. The runs it triggers come through here too and find the id set.
  if (state().schedule == 0) {
    state().schedule = components::Timing::current().start(
        std::chrono::duration_cast<components::Timing::Duration>(kCheckInterval),
        [] { components::detach(backgroundCheck()); }, true);
  }
}

void UpdateUtils::stopSchedule() {
  if (state().schedule != 0) components::Timing::current().cancel(state().schedule);
  // Back at zero, the next check will start a new schedule.
  state().schedule = 0;
}

}  // namespace appcore::utils
