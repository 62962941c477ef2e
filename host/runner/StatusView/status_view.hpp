#pragma once

#include <AppDelegate/shell_services.hpp>
#include <AppleExtensionQt/ns_label.hpp>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "StatusView/image_drawing.hpp"

namespace zyvra::runner {

// The tray item: an 18-point icon, dimmed while the tunnel is off, with the exit location's
// country code as a badge and a dot while it is on. The view is never shown; its frames are kept
// as numbers (origin lower left, points) and painted into the tray icon's image.
class StatusView final : public StatusItem, public std::enable_shared_from_this<StatusView> {
 public:
  enum class StatusLayout { imageAndLabel, onlyImage, onlyLabel };

  static constexpr qreal kContentHeight = 22.0;
  static constexpr qreal kMargin = 5.0;
  static constexpr qreal kIconSize = 18.0;
  static constexpr qreal kIconLabelGap = 2.0;
  static constexpr qreal kMinSpeedWidth = 52.0;
  static constexpr QRectF kDotFrame{20.5, 16.0, 5.0, 5.0};
  static constexpr qreal kDotRadius = 2.5;
  static constexpr QRectF kBadgeRect{0, 0, 12, 12};
  static constexpr qreal kBadgeDiameter = 100.0;
  static constexpr qreal kBadgeFontSize = 50.0;
  // The tray's image: two pixels a point, padded to a square.
  static constexpr qreal kPixelRatio = 2.0;
  static constexpr std::string_view kLocationKey = "ui.selected_location_key";
  static constexpr const char* kMenuTitle = "StatusMenu";

  struct Options {
    // False: no status item (no tray on this desktop). QSystemTrayIcon's answer when absent.
    std::optional<bool> statusBarAvailable;
    // The text of "ui.selected_location_key"; the shared preferences when absent.
    std::function<std::optional<std::string>()> locationPreference;
    // The tray's foreground; the palette's window text when absent.
    std::function<QColor()> foreground;
  };

  // Made and set up; call on the GUI thread.
  static std::shared_ptr<StatusView> make(Options options = {});
  ~StatusView() override;

  // StatusItem
  void addMenuItem(std::string title, std::string keyEquivalent,
                   std::function<void()> action) override;
  // From any thread: applied on the main queue in the order of the calls.
  void setEnable(bool enabled) override;

  void updateSpeed(std::int64_t upload, std::int64_t download);
  static QString formatSpeed(std::int64_t bytesPerSecond);
  std::optional<std::string> loadCountryCode();
  std::optional<DrawnImage> countryBadgeImage() const;
  QSizeF layoutContent(bool applyFrames);
  QSizeF fittingSize() { return layoutContent(false); }
  void layout() { layoutContent(true); }
  void refreshStatusItem();

  // The view's pixels as the menu bar's template: only their opacity counts.
  QImage renderTemplate(qreal pixelRatio) const;
  // The template in `foreground` with the dot over it, padded square: the tray's image.
  QImage composeTrayImage(const QColor& foreground) const;

  // What the view holds, for the tray and for tests.
  bool isEnable() const { return isEnable_; }
  StatusLayout statusLayout() const { return statusLayout_; }
  const std::optional<std::string>& countryCode() const { return countryCode_; }
  const std::string& menuImageName() const { return menuImageName_; }
  bool hasMenuImage() const { return menuImage_.has_value(); }
  QColor tintColor() const { return tintColor_; }
  bool isDotHidden() const { return dotHidden_; }
  bool isSpeedHidden() const { return speedHidden_; }
  QRectF frame() const { return frame_; }
  QRectF imageFrame() const { return imageFrame_; }
  QRectF speedContainerFrame() const { return speedFrame_; }
  QRectF uploadFrame() const { return uploadFrame_; }
  QRectF downloadFrame() const { return downloadFrame_; }
  QRectF arrowFrame() const { return arrowFrame_; }
  QRectF dotFrame() const { return dotFrame_; }
  qreal statusItemLength() const { return statusItemLength_; }
  QString uploadText() const { return uploadSpeedLabel_->text(); }
  QString downloadText() const { return downloadSpeedLabel_->text(); }
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QMenu& statusMenu() { return *statusMenu_; }
  const QImage& trayImage() const { return trayImage_; }
  int refreshCount() const { return refreshCount_; }
  // Tests only: the read-out look that start-up leaves behind after the first enable update.
  void setStatusLayoutForTesting(StatusLayout layout, bool speedHidden);

  // The asset catalogue: "menu_icon", "menu_icon_cutout"; none for another name.
  static std::optional<DrawnImage> assetImage(std::string_view name);
  static QColor themeColor();

 private:
  explicit StatusView(Options options);
  void setup();
  void applyEnable(bool enabled);
  void placeIcon(QSizeF& running, bool applyFrames);
  void placeSpeed(QSizeF& running, bool applyFrames);
  // A frame of the view (lower-left origin) in the top-left pixels of a painter.
  QRectF flipped(const QRectF& r) const;

  Options options_;
  StatusLayout statusLayout_ = StatusLayout::imageAndLabel;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::optional<DrawnImage> menuImage_;
  std::string menuImageName_;
  std::optional<std::string> countryCode_;
  QColor tintColor_;
  std::unique_ptr<apple_extension::NSLabel> uploadSpeedLabel_;
  std::unique_ptr<apple_extension::NSLabel> downloadSpeedLabel_;
  std::unique_ptr<apple_extension::NSLabel> arrowLabel_;
  std::unique_ptr<QMenu> statusMenu_;
  // Repaints in the new ink when the desktop's palette changes.
  std::unique_ptr<QObject> paletteWatcher_;
  bool isEnable_ = false;
  bool dotHidden_ = true;
  bool speedHidden_ = false;
  QRectF frame_, imageFrame_, speedFrame_, uploadFrame_, downloadFrame_, arrowFrame_, dotFrame_;
  qreal statusItemLength_ = 0;
  QImage trayImage_;
  int refreshCount_ = 0;
};

}  // namespace zyvra::runner
