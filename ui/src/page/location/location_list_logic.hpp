#pragma once

// The exit-location list page's logic and state: the favourite rows (smart mode first) and all
// rows, the marked row, the two sections' open state, and applying the marked row as the stored
// selection.

#include <QObject>
#include <QVariant>
#include <optional>
#include <set>
#include <vector>

#include "page/location/location_api.hpp"
#include "router/controller.hpp"

namespace appcore::page {

struct LocationRules {
  // QNodeCode, country and city joined by "_", an absent field as "null".
  static std::string identity(const Location& location);
  static bool isSame(const Location& location, const std::optional<Location>& other);
  // The city alone when country and city are equal; else the country, then ", " and the city
  // when there is one.
  static std::string label(const Location& location);
  static Location smartEntry();
};

class LocationListLogic : public router::Controller {
  Q_OBJECT
  Q_PROPERTY(QVariantList favoriteOffList READ favoriteRows NOTIFY rowsChanged)
  Q_PROPERTY(QVariantList allLocations READ allRows NOTIFY rowsChanged)
  Q_PROPERTY(bool favoriteExpanded READ favoriteExpanded NOTIFY expandedChanged)
  Q_PROPERTY(bool allExpanded READ allExpanded NOTIFY expandedChanged)
  Q_PROPERTY(bool showApplyButton READ showApplyButton NOTIFY rowsChanged)

 public:
  static constexpr const char* kRoute = "/locationList";

  // The back end's calls go through `api`; NetLocationApi::instance() when none is given.
  explicit LocationListLogic(LocationApi* api = nullptr);

  void onReady() override;

  QCoro::Task<void> getLocationAndFavoriteList(bool isShowLoading = false, bool isExpanded = false);
  void handleLocations(
      const std::optional<std::vector<entities::FavoriteLocationsResponseData>>& favorites,
      std::vector<Location> locations);
  void handleSelected();
  void selectLocation(const Location& location);
  void selectSmart();
  bool isSelectedSmart() const { return !currentLocation_; }
  bool isSameWithSelectedLocation(const Location& location) const;
  bool isShowApplyButton(const std::optional<Location>& marked) const;
  QCoro::Task<void> clickFavorite(Location location);
  QCoro::Task<void> addFavorite(Location location);
  QCoro::Task<void> deleteFavorite(Location location);
  void apply();

  // The page's taps; `section` 0 is "My Favorite", 1 "All Locations".
  Q_INVOKABLE void tapRow(int section, int index);
  Q_INVOKABLE void tapHeart(int section, int index);
  Q_INVOKABLE void toggleSection(int section);
  Q_INVOKABLE void tapApply() { apply(); }

  const std::optional<Location>& currentLocation() const { return currentLocation_; }
  const std::vector<Location>& favoriteOffList() const { return favoriteOffList_; }
  const std::vector<Location>& allLocationList() const { return allLocations_; }
  bool favoriteExpanded() const { return favoriteExpanded_; }
  bool allExpanded() const { return allExpanded_; }
  bool showApplyButton() const { return isShowApplyButton(currentLocation_); }
  QVariantList favoriteRows() const { return rows(favoriteOffList_); }
  QVariantList allRows() const { return rows(allLocations_); }

 signals:
  void rowsChanged();
  void expandedChanged();
  // apply's result for whoever opened the page without the router (tests).
  void applied();

 private:
  QVariantList rows(const std::vector<Location>& list) const;
  const Location* rowAt(int section, int index) const;

  LocationApi& api_;
  std::optional<Location> currentLocation_;
  bool favoriteExpanded_ = false;
  bool allExpanded_ = false;
  std::vector<Location> favoriteOffList_;
  std::vector<Location> allLocations_;
  bool firstSelection_ = true;
};

}  // namespace appcore::page
