/*
 * Turns device lists into rows of QVariantMaps for two pages and sends the requests that sign
 * devices out. The first page fetches its list, moves this device to the top and marks which rows
 * can be removed; after a removal it fetches the list again. The second page gets its list, token
 * and type from the route arguments, lets the user tick rows, asks for confirmation and closes
 * with a result. Rows are copied out of the lists, changed and stored back, followed by a change
 * signal.
 */
#include "page/devices/device_list_logic.hpp"

#include <optional>
#include <string>
#include <vector>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/utils.hpp"
#include "config/user_utils.hpp"
#include "page/login/account_services.hpp"
#include "page/login/json_fields.hpp"
#include "router/detach.hpp"

namespace appcore::page {
namespace {

QString loggedTime(qint64 loginDate) {
  auto& s = AccountServices::shared();
  // The translation holds a "%s" placeholder, not Qt's "%1", hence replace() and not arg().
  return s.tr("loggedTime")
      .replace(QStringLiteral("%s"),
               QString::fromStdString(utils::Utils::calLastSignIn(loginDate)));
}

// The back end's number, or none when the text is not a plain decimal number.
std::optional<std::int64_t> decimal(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  // toLongLong alone would also take a sign or surrounding spaces; here "42" gives 42, while "-5"
  // and " 42" give none.
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  // Digits alone may still overflow: 9223372036854775808 is one too many for 64 bits and gives
  // none.
  return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

QVariantList listRows(const network::Json& list) {
  QVariantList rows;
  // An answer that is no array gives an empty list, and entries that are no objects are skipped,
  // so one bad entry does not cost the others.
  if (!list.is_array()) return rows;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    const qint64 loginDate = intOf(entry, "loginDate");
    rows.append(QVariantMap{{"name", QString::fromStdString(textOf(entry, "name"))},
                            {"loginDate", loginDate},
                            {"loggedTime", loggedTime(loginDate)},
                            {"code", QString::fromStdString(textOf(entry, "code"))},
                            {"deviceID", QString::fromStdString(textOf(entry, "deviceID"))},
                            {"isCurrent", boolOf(entry, "isCurrent")}});
  }
  return rows;
}

void markRemovable(QVariantList& rows) {
  for (auto& row : rows) {
    auto map = row.toMap();
    // Without a number the sign-out request cannot name the device.
    map["removable"] = !map["isCurrent"].toBool() && decimal(map["deviceID"].toString());
    // toMap() returned a copy, so the mark counts only once it is stored back.
    row = map;
  }
}

}  // namespace

void DeviceListLogic::onReady() { router::detach(getDeviceList()); }

QCoro::Task<void> DeviceListLogic::getDeviceList() {
  auto& s = AccountServices::shared();
  s.showLoading();
  auto call = s.getDeviceList();
  const NetResponse answer = co_await router::owned(this, std::move(call));
  if (answer.isSuccess()) {
    // Not awaited: the indicator is dismissed without waiting for the device id, so the rows may
    // appear after it has gone.
    router::detach(router::owned(this, getDeviceListSuccess(listRows(dataOf(answer)))));
  } else {
    s.toast(QString::fromStdString(answer.msg.value_or("")));
  }
  auto dismissing = s.dismissLoading();
  co_await router::owned(this, std::move(dismissing));
}

QCoro::Task<void> DeviceListLogic::getDeviceListSuccess(QVariantList list) {
  auto idCall = AccountServices::shared().deviceId();
  const std::string id = co_await router::owned(this, std::move(idCall));
  for (qsizetype i = 0; i < list.size(); ++i) {
    auto row = list[i].toMap();
    // With rows A, B, C and B's code equal to the id, the result is B, A, C. The row is a copy and
    // so outlives removeAt. Without a match the order stays.
    if (row["code"].toString().toStdString() != id) continue;
    row["isCurrent"] = true;
    list.removeAt(i);
    list.prepend(row);
    break;
  }
  // Has to follow the loop: the mark depends on isCurrent, and this device would otherwise be
  // offered for removal.
  markRemovable(list);
  deviceList_ = std::move(list);
  emit deviceListChanged();
}

void DeviceListLogic::runRemoveDevice(const QVariantMap& entry) {
  router::detach(removeDevice(entry));
}

QCoro::Task<void> DeviceListLogic::removeDevice(QVariantMap entry) {
  const auto id = decimal(entry["deviceID"].toString());
  // The same test that decides "removable", so an entry without a usable number ends here without
  // a request.
  if (!id) co_return;
  auto& s = AccountServices::shared();
  auto request = [&] { return s.removeDevices(config::UserUtils::getToken(), "xtoken", {*id}); };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (!answer.isSuccess()) {
    s.toast(QString::fromStdString(answer.msg.value_or("")));
    co_return;
  }
  // The rows are fetched anew rather than edited here, so they show what the back end now holds.
  auto reload = getDeviceList();
  co_await std::move(reload);
}

void LoginLimitedLogic::onReady() {
  const auto arguments = this->arguments().toMap();
  token_ = arguments.value("token").toString();
  type_ = arguments.value("type").toString();
  QVariantList rows;
  // Missing arguments convert to empty texts and an empty list, so the page then simply has no
  // rows.
  for (const auto& entry : arguments.value("deviceList").toList()) {
    auto map = entry.toMap();
    map["loggedTime"] = loggedTime(map["loginDate"].toLongLong());
    // A missing tick becomes false, so each row carries a real boolean.
    map["isCheck"] = map["isCheck"].toBool();
    rows.append(map);
  }
  deviceList_ = std::move(rows);
  emit deviceListChanged();
}

void LoginLimitedLogic::setChecked(int index, bool checked) {
  // An index outside the list is ignored and sends no signal.
  if (index < 0 || index >= deviceList_.size()) return;
  auto map = deviceList_[index].toMap();
  map["isCheck"] = checked;
  deviceList_[index] = map;
  emit deviceListChanged();
}

QVariantList LoginLimitedLogic::checkedDevices() const {
  QVariantList checked;
  for (const auto& row : deviceList_) {
    if (row.toMap()["isCheck"].toBool()) checked.append(row);
  }
  return checked;
}

void LoginLimitedLogic::runRemoveDevices() {
  // A snapshot: the dialog's names and the later request come from the same rows, even if ticks
  // change in between.
  const QVariantList checked = checkedDevices();
  if (checked.isEmpty()) return;
  std::vector<components::RemovableDevice> names;
  for (const auto& row : checked) names.push_back({row.toMap()["name"].toString().toStdString()});
  // Becomes null if the page is deleted while the dialog is open; the callback then ends without
  // touching it.
  QPointer<LoginLimitedLogic> self(this);
  components::DialogUtils::showRemoveConfirmDialog(names, [self, checked]() -> QCoro::Task<void> {
    if (!self) co_return;
    // The rows are copied into the coroutine's parameter, so it does not depend on the lambda's
    // captures once it is suspended.
    auto removing = self->removeDevices(checked);
    co_await std::move(removing);
  });
}

QCoro::Task<void> LoginLimitedLogic::removeDevices(QVariantList entries) {
  std::vector<std::int64_t> ids;
  for (const auto& row : entries) ids.push_back(row.toMap()["deviceID"].toLongLong());
  auto& s = AccountServices::shared();
  auto request = [&] {
    // Moves the ids out, so the request can be made only once.
    return s.removeDevices(token_.toStdString(), type_.toStdString(), std::move(ids));
  };
  const NetResponse answer = co_await s.whileLoading(this, request);
  if (!answer.isSuccess()) {
    s.toast(QString::fromStdString(answer.msg.value_or("")));
    // The page stays open with its ticks, so the removal can be tried again.
    co_return;
  }
  s.toast(s.tr("removeSuccess"));
  // The true result tells whoever opened the page that devices were removed; cancel() returns an
  // empty one.
  s.back(true);
}

void LoginLimitedLogic::cancel() { AccountServices::shared().back({}); }

}  // namespace appcore::page
