/*
 * Runs the location page: loads the list and the favourites, keeps the two sections of rows,
 * tracks the marked row and stores the choice. An empty currentLocation_ stands for smart mode.
 * Tapping a row changes only that mark; apply() is what saves it, publishes it in GlobalState and
 * closes the page. The view addresses rows by section and index, and signals tell it when rows or
 * expansion have changed.
 */
#include "page/location/location_list_logic.hpp"

#include "components/dialog/dialog_utils.hpp"
#include "config/connect_utils.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "router/app_pages.hpp"
#include "router/detach.hpp"
#include "router/router.hpp"

namespace appcore::page {
namespace {

// A missing part becomes the word "null", so two locations that both lack a city still compare
// equal.
std::string field(const std::optional<std::string>& value) { return value.value_or("null"); }

}  // namespace

std::string LocationRules::identity(const Location& location) {
  // Code "A1" in Japan without a city gives "A1_Japan_null". Icon, favourite flag and other fields
  // take no part, so a changed flag does not make it another location.
  return field(location.qNodeCode) + "_" + field(location.country) + "_" + field(location.city);
}

bool LocationRules::isSame(const Location& location, const std::optional<Location>& other) {
  return other && identity(location) == identity(*other);
}

std::string LocationRules::label(const Location& location) {
  const std::string country = location.country.value_or("");
  const std::string city = location.city.value_or("");
  // Avoids doubling the name of a city state: Singapore with city Singapore reads "Singapore",
  // while Japan with Tokyo reads "Japan, Tokyo".
  if (country == city) return city;
  return city.empty() ? country : country + ", " + city;
}

Location LocationRules::smartEntry() {
  Location smart;
  smart.isSmart = true;
  return smart;
}

// A null pointer selects the shared network implementation. Only a reference is kept, so an api
// passed in must outlive this object.
LocationListLogic::LocationListLogic(LocationApi* api)
    : api_(api ? *api : NetLocationApi::instance()) {}

void LocationListLogic::onReady() { router::detach(getLocationAndFavoriteList(true, true)); }

QCoro::Task<void> LocationListLogic::getLocationAndFavoriteList(bool isShowLoading,
                                                                bool isExpanded) {
  if (isShowLoading) router::detach(components::DialogUtils::showLoading());
  // QCoro tasks start when they are called, so both requests are under way before the first await
  // and the page does not wait for one after the other.
  auto locationsCall = api_.getDropOffPointList();
  auto favoritesCall = api_.getFavoriteLocationList();
  auto locations = co_await router::owned(this, std::move(locationsCall));
  auto favorites = co_await router::owned(this, std::move(favoritesCall));
  // This must come before handleSelected(), which looks for the stored location in the list that
  // is filled here.
  handleLocations(favorites, std::move(locations));
  handleSelected();
  if (isShowLoading) router::detach(components::DialogUtils::dismissDialog());
  if (isExpanded) {
    allExpanded_ = true;
    favoriteExpanded_ = true;
    emit expandedChanged();
  }
}

void LocationListLogic::handleLocations(
    const std::optional<std::vector<entities::FavoriteLocationsResponseData>>& favorites,
    std::vector<Location> locations) {
  std::vector<Location> favoriteRows;
  // When the favourites call failed or returned nothing, the locations are still shown and the
  // favourites section holds just the smart entry.
  if (!locations.empty() && favorites && !favorites->empty()) {
    std::set<std::string> codes;
    for (const auto& favorite : *favorites) {
      if (favorite.qnodeCode) codes.insert(*favorite.qnodeCode);
    }
    for (auto& location : locations) {
      // The flag is set before the row is copied, so the heart agrees in both sections. A
      // favourite whose code is not among the locations gets no row.
      if (location.qNodeCode && codes.contains(*location.qNodeCode)) location.isFavorite = true;
      if (location.isFavorite.value_or(false)) favoriteRows.push_back(location);
    }
  }
  // Smart mode is therefore index 0 of the favourites section, even when there are no favourites.
  favoriteRows.insert(favoriteRows.begin(), LocationRules::smartEntry());
  favoriteOffList_ = std::move(favoriteRows);
  allLocations_ = std::move(locations);
  emit rowsChanged();
}

void LocationListLogic::handleSelected() {
  // Only the first load restores the stored choice. Later reloads, such as after a favourite is
  // changed, must not overwrite a mark the user has not applied yet.
  if (!firstSelection_) return;
  firstSelection_ = false;
  const auto stored = config::ConnectUtils::getSelectedLocation();
  currentLocation_.reset();
  // A stored location that is no longer in the list leaves the mark empty, which the page shows as
  // smart mode.
  if (stored) {
    for (const auto& location : allLocations_) {
      if (LocationRules::isSame(location, stored)) {
        currentLocation_ = location;
        break;
      }
    }
  }
  emit rowsChanged();
}

void LocationListLogic::selectLocation(const Location& location) {
  currentLocation_ = location;
  emit rowsChanged();
}

void LocationListLogic::selectSmart() {
  currentLocation_.reset();
  emit rowsChanged();
}

bool LocationListLogic::isSameWithSelectedLocation(const Location& location) const {
  return LocationRules::isSame(location, currentLocation_);
}

bool LocationListLogic::isShowApplyButton(const std::optional<Location>& marked) const {
  const auto stored = config::ConnectUtils::getSelectedLocation();
  // With nothing stored, smart mode is in force, so only a marked location is a change. With a
  // stored one, both smart mode and a different location count as changes; marking the stored
  // location again hides the button.
  if (!stored) return marked.has_value();
  return !marked || !LocationRules::isSame(*marked, stored);
}

// The location is taken by value because the coroutine may outlast the list row it came from,
// which a reload replaces.
QCoro::Task<void> LocationListLogic::clickFavorite(Location location) {
  if (location.isFavorite.value_or(false)) {
    co_await deleteFavorite(std::move(location));
  } else {
    co_await addFavorite(std::move(location));
  }
}

QCoro::Task<void> LocationListLogic::addFavorite(Location location) {
  router::detach(components::DialogUtils::showLoading());
  auto call = api_.addFavoriteLocation(location.qNodeCode.value_or(""),
                                       location.country.value_or(""), location.city.value_or(""));
  co_await router::owned(this, std::move(call));
  // Started only after the add has been answered, so the reload can see its effect. It is
  // detached, so closing the dialog below does not wait for the new lists.
  router::detach(getLocationAndFavoriteList());
  co_await router::owned(this, components::DialogUtils::dismissDialog());
}

QCoro::Task<void> LocationListLogic::deleteFavorite(Location location) {
  router::detach(components::DialogUtils::showLoading());
  auto call = api_.deleteFavorite(location.qNodeCode.value_or(""));
  co_await router::owned(this, std::move(call));
  // As in addFavorite, the reload must follow the answer, or it could still fetch the deleted
  // entry.
  router::detach(getLocationAndFavoriteList());
  co_await router::owned(this, components::DialogUtils::dismissDialog());
}

void LocationListLogic::apply() {
  // One copy is used for storage, shared state and log, so the three agree even if the mark
  // changes meanwhile.
  const std::optional<Location> chosen = currentLocation_;
  config::ConnectUtils::saveSelectedLocation(chosen);
  global::GlobalState::instance().selectedLocation = chosen;
  global::LoggerManager::instance().writeOperationLog(
      "select location is " + (chosen ? chosen->toJson().dump() : std::string("smart")));
  emit applied();
  // The choice is saved and published before the page closes, so whoever opened it finds the new
  // location already in place. The true value tells the opener that something was applied.
  if (auto* router = router::Router::current()) router->back(QVariant(true));
}

void LocationListLogic::tapRow(int section, int index) {
  // An index outside the section gives a null row, and the tap is ignored.
  const Location* row = rowAt(section, index);
  if (!row) return;
  if (row->isSmart) {
    selectSmart();
  } else {
    selectLocation(*row);
  }
}

void LocationListLogic::tapHeart(int section, int index) {
  const Location* row = rowAt(section, index);
  // The smart-mode entry's heart does nothing.
  if (!row || row->isSmart) return;
  // The row is copied into the coroutine's parameter here, so the pointer need not stay valid
  // while the request runs.
  router::detach(router::owned(this, clickFavorite(*row)));
}

void LocationListLogic::toggleSection(int section) {
  // Section 0 is the favourites; any other number means all locations, the same rule as in
  // rowAt().
  if (section == 0) {
    favoriteExpanded_ = !favoriteExpanded_;
  } else {
    allExpanded_ = !allExpanded_;
  }
  emit expandedChanged();
}

const Location* LocationListLogic::rowAt(int section, int index) const {
  const auto& list = section == 0 ? favoriteOffList_ : allLocations_;
  // The range is checked while the index is still signed; cast first, -1 would turn into a huge
  // position. The returned pointer holds only until handleLocations() replaces the lists.
  if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
  return &list[static_cast<std::size_t>(index)];
}

QVariantList LocationListLogic::rows(const std::vector<Location>& list) const {
  QVariantList out;
  for (const auto& location : list) {
    QVariantMap row;
    row["isSmart"] = location.isSmart;
    row["label"] = QString::fromStdString(LocationRules::label(location));
    row["isFavorite"] = location.isFavorite.value_or(false);
    // The smart entry has no code, country or city to compare, so it is marked by the absence of a
    // selection. A favourite that is selected is marked in both sections, since both rows share
    // one identity.
    row["marked"] = location.isSmart ? isSelectedSmart() : isSameWithSelectedLocation(location);
    row["iconUrl"] = QString::fromStdString(location.iconUrl.value_or(""));
    row["countryCode"] = QString::fromStdString(location.countryCode.value_or(""));
    out.push_back(row);
  }
  return out;
}

}  // namespace appcore::page
