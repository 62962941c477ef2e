/*
 * Keeps a tray icon that shows whether the program is on, with an optional country badge, speed
 * labels and a green dot. Changes of state end in refreshStatusItem, which measures the content,
 * fixes the frame, lays it out and paints a new square image. Frames are kept with the origin at
 * the bottom left and are flipped only while painting. Objects come from make, because setup takes
 * weak pointers to the view and those need an owning shared_ptr. setEnable moves its work to the
 * main queue; the other methods touch Qt objects directly.
 */
#include "StatusView/status_view.hpp"

#include <AppleExtension/user_defaults.hpp>
#include <AppleExtensionQt/image_tint.hpp>
#include <Dispatch/main_queue.hpp>
#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zyvra::runner {
namespace {

constexpr qreal kLabelFontSize = 9.0;
constexpr qreal kMiniFontSize = 9.0;
// The desktop's "disabled" look of a template: the same ink at a fraction of its opacity.
constexpr qreal kDisabledOpacity = 0.35;

QFont sizedFont(qreal pixels, bool bold = false) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(static_cast<int>(std::lround(pixels)));
  font.setBold(bold);
  return font;
}

// The artwork: a ring with a bolt; the cut-out form leaves the lower left free for the badge.
bool drawMenuIcon(QPainter& painter, const QRectF& r, bool cutout) {
  painter.setRenderHint(QPainter::Antialiasing);
  // Coordinates are on an 18 by 18 grid, so a rectangle 36 wide gives s = 2. Only the width is
  // read, so the artwork fits a square rectangle.
  const qreal s = r.width() / 18.0;
  QPainterPath ring;
  ring.addEllipse(QRectF(r.x() + 1.5 * s, r.y() + 1.5 * s, 15 * s, 15 * s));
  // The path's default odd-even fill turns this inner ellipse into a hole, leaving a band 2 units
  // wide.
  ring.addEllipse(QRectF(r.x() + 3.5 * s, r.y() + 3.5 * s, 11 * s, 11 * s));
  QPainterPath bolt;
  bolt.moveTo(r.x() + 10 * s, r.y() + 3 * s);
  bolt.lineTo(r.x() + 5.5 * s, r.y() + 10 * s);
  bolt.lineTo(r.x() + 8.5 * s, r.y() + 10 * s);
  bolt.lineTo(r.x() + 7.5 * s, r.y() + 15 * s);
  bolt.lineTo(r.x() + 12.5 * s, r.y() + 8 * s);
  bolt.lineTo(r.x() + 9.5 * s, r.y() + 8 * s);
  bolt.closeSubpath();
  // United, not just added: the bolt's tip at (10, 3) lies on the band, and under odd-even filling
  // the overlap would become a gap.
  QPainterPath shape = ring.united(bolt);
  if (cutout) {
    // The badge's disc (view rectangle 0,0,12,12) in the icon's top-left points, with a margin.
    QPainterPath room;
    // The disc's radius of 6 grows to 7.5, which leaves 1.5 units clear around the badge.
    room.addEllipse(QPointF(r.x() + 1.0 * s, r.y() + 14.0 * s), 7.5 * s, 7.5 * s);
    shape = shape.subtracted(room);
  }
  painter.fillPath(shape, Qt::black);
  return true;
}

// Lets the tray ink follow a change of theme. A filter on the application object is shown the
// events of other objects too, hence the test of watched. The event is passed on, so others still
// receive it.
class PaletteWatcher : public QObject {
 public:
  explicit PaletteWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() &&
        event->type() == QEvent::ApplicationPaletteChange && changed_) {
      changed_();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

// A name other than the two known ones gives nullopt, which renderTemplate takes as no icon.
std::optional<DrawnImage> StatusView::assetImage(std::string_view name) {
  const bool cutout = name == "menu_icon_cutout";
  if (!cutout && name != "menu_icon") return std::nullopt;
  return DrawnImage(QSizeF(kIconSize, kIconSize), [cutout](QPainter& painter, const QRectF& r) {
    return drawMenuIcon(painter, r, cutout);
  });
}

QColor StatusView::themeColor() { return QColor(0x1A, 0xAD, 0x19); }

std::shared_ptr<StatusView> StatusView::make(Options options) {
  std::shared_ptr<StatusView> view(new StatusView(std::move(options)));
  view->setup();
  return view;
}

StatusView::StatusView(Options options) : options_(std::move(options)) {
  uploadSpeedLabel_ = std::make_unique<apple_extension::NSLabel>();
  downloadSpeedLabel_ = std::make_unique<apple_extension::NSLabel>();
  arrowLabel_ = std::make_unique<apple_extension::NSLabel>();
  for (auto* label : {uploadSpeedLabel_.get(), downloadSpeedLabel_.get()}) {
    label->setFont(sizedFont(kLabelFontSize));
    label->setAlignment(Qt::AlignLeft);
    label->setText(QStringLiteral("0KB/s"));
  }
  arrowLabel_->setFont(sizedFont(kMiniFontSize));
  arrowLabel_->setAlignment(Qt::AlignCenter);
  arrowLabel_->setText(QStringLiteral("\u2191\n\u2193"));
  statusMenu_ = std::make_unique<QMenu>();
  statusMenu_->setTitle(QString::fromLatin1(kMenuTitle));
}

StatusView::~StatusView() {
  if (statusItem_) statusItem_->hide();
}

// The tray item is made before applyEnable(false), so the first image is ready when show runs.
// Without a tray, statusItem_ stays null and the view keeps its state and layout but paints no
// tray image.
void StatusView::setup() {
  const bool available =
      options_.statusBarAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (available) {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setToolTip(QStringLiteral("Zyvra"));
  }
  applyEnable(false);
  if (statusItem_) {
    statusItem_->setContextMenu(statusMenu_.get());
    // A plain click opens the menu too, as the menu bar does.
    QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, statusMenu_.get(),
                     [menu = statusMenu_.get()](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                     });
  }
  updateSpeed(0, 0);
  refreshStatusItem();
  if (statusItem_) {
    statusItem_->show();
    // The view owns the watcher, so a shared_ptr held by the callback would form a cycle and the
    // view would never be freed.
    const std::weak_ptr<StatusView> weak = weak_from_this();
    paletteWatcher_ = std::make_unique<PaletteWatcher>([weak] {
      if (auto self = weak.lock()) self->refreshStatusItem();
    });
  }
}

void StatusView::addMenuItem(std::string title, std::string keyEquivalent,
                             std::function<void()> action) {
  QAction* item = statusMenu_->addAction(QString::fromStdString(title));
  if (!keyEquivalent.empty()) {
    // The key is given without its modifier: q becomes Ctrl+Q.
    item->setShortcut(
        QKeySequence(QStringLiteral("Ctrl+") + QString::fromStdString(keyEquivalent).toUpper()));
  }
  QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] {
    if (action) action();
  });
}

// On the main queue the change is applied before returning. From elsewhere it is queued, so the
// caller may still see the old state afterwards, and a view that is gone by then is skipped.
void StatusView::setEnable(bool enabled) {
  auto main = dispatch::mainQueue();
  if (main->isCurrent()) {
    applyEnable(enabled);
    return;
  }
  const std::weak_ptr<StatusView> weak = weak_from_this();
  main->async([weak, enabled] {
    if (auto self = weak.lock()) self->applyEnable(enabled);
  });
}

// The order matters: loadCountryCode reads isEnable_, the image name depends on the country code,
// and the refresh paints the result. Each call also returns the layout to the icon alone with the
// speed hidden, even when enabled has not changed.
void StatusView::applyEnable(bool enabled) {
  isEnable_ = enabled;
  // Disabled ink differs in alpha only: 255 * 0.35 is 89.25, rounded to 89.
  tintColor_ = enabled ? QColor(Qt::black) : QColor(0, 0, 0, std::lround(255 * kDisabledOpacity));
  loadCountryCode();
  menuImageName_ = countryCode_ ? "menu_icon_cutout" : "menu_icon";
  menuImage_ = assetImage(menuImageName_);
  statusLayout_ = StatusLayout::onlyImage;
  speedHidden_ = true;
  refreshStatusItem();
}

// The old code is cleared first, so every early return leaves none. An object whose countryCode is
// the string US gives US; a number in that member, an empty object or broken JSON gives nothing.
std::optional<std::string> StatusView::loadCountryCode() {
  countryCode_ = std::nullopt;
  if (!isEnable_) return countryCode_;
  std::optional<std::string> text;
  // A supplied callback replaces the stored setting entirely: if it returns nothing, the stored
  // value is not consulted.
  if (options_.locationPreference) {
    text = options_.locationPreference();
  } else if (auto stored = apple_extension::UserDefaults::standard().object(kLocationKey);
             stored && stored->is_string()) {
    text = stored->get<std::string>();
  }
  if (!text || text->empty() || *text == "null") return countryCode_;
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) return countryCode_;
  const auto member = parsed.find("countryCode");
  if (member == parsed.end() || !member->is_string()) return countryCode_;
  countryCode_ = member->get<std::string>();
  return countryCode_;
}

// White serves as coverage here, since composeTrayImage tints the finished template. The letters
// are holes in the disc.
std::optional<DrawnImage> StatusView::countryBadgeImage() const {
  if (!countryCode_) return std::nullopt;
  return DrawnImage::image(kBadgeDiameter, Qt::white)
      .cutout(QString::fromStdString(*countryCode_), Qt::white,
              sizedFont(kBadgeFontSize, /*bold=*/true));
}

// Bytes are first cut to whole KB, so 1048575 gives 1023KB/s and 1048576 gives 1.00MB/s. Decimals
// drop from two to one at 100 MB. The step to GB comes at 1000 MB, not 1024, which avoids a fourth
// digit before the point: exactly 1000 MB reads 1.0GB/s.
QString StatusView::formatSpeed(std::int64_t b) {
  const std::int64_t k = b / 1024;
  if (b <= 1048575) return QString::number(k) + QStringLiteral("KB/s");
  const double m = static_cast<double>(k) / 1024.0;
  if (m < 100.0) return QString::asprintf("%.2fMB/s", m);
  if (m < 1000.0) return QString::asprintf("%.1fMB/s", m);
  return QString::asprintf("%.1fGB/s", m / 1024.0);
}

// Values that arrive while the speed is hidden are dropped, not stored. Comparing the formatted
// texts saves repaints: 2048 and 2500 both read 2KB/s.
void StatusView::updateSpeed(std::int64_t upload, std::int64_t download) {
  if (speedHidden_) return;
  const QString up = formatSpeed(upload);
  const QString down = formatSpeed(download);
  if (downloadSpeedLabel_->text() == down && uploadSpeedLabel_->text() == up) return;
  downloadSpeedLabel_->setText(down);
  uploadSpeedLabel_->setText(up);
  refreshStatusItem();
}

// running is a cursor: its width is the x reached so far, its height that of the content. With
// applyFrames false only the cursor advances, so measuring leaves the frames untouched.
void StatusView::placeIcon(QSizeF& running, bool applyFrames) {
  if (applyFrames) {
    imageFrame_ =
        QRectF(running.width(), (running.height() - kIconSize) * 0.5, kIconSize, kIconSize);
  }
  running.rwidth() += kIconSize;
}

void StatusView::placeSpeed(QSizeF& running, bool applyFrames) {
  const QSizeF arrow = arrowLabel_->sizeHint();
  const QSizeF up = uploadSpeedLabel_->sizeHint();
  const QSizeF down = downloadSpeedLabel_->sizeHint();
  // Both labels share one column beside the arrows, so the wider one counts, and short texts
  // cannot shrink it below the minimum.
  const qreal width = std::max(kMinSpeedWidth, std::max(up.width(), down.width()) + arrow.width());
  if (applyFrames) {
    const qreal top = 0, bottom = 0;
    const qreal h = running.height() - top - bottom;
    // Placed from the right edge of frame_, not from running, so frame_ must already have its new
    // width.
    speedFrame_ = QRectF(frame_.width() - width, bottom, width, h);
    arrowFrame_ = QRectF(0, (h - arrow.height()) * 0.5, arrow.width(), arrow.height());
    // Relative to speedFrame_, with y growing upwards: upload sits at the top and download at the
    // bottom, both against the right edge.
    uploadFrame_ = QRectF(width - up.width(), h - up.height(), up.width(), up.height());
    downloadFrame_ = QRectF(width - down.width(), 0, down.width(), down.height());
  }
  running.rwidth() += width;
}

// Measuring and placing take the same walk, so the returned width agrees with the frames. For the
// icon alone it is the margin, the icon and the margin again.
QSizeF StatusView::layoutContent(bool applyFrames) {
  QSizeF running(kMargin, kContentHeight);
  switch (statusLayout_) {
    case StatusLayout::imageAndLabel:
      placeIcon(running, applyFrames);
      running.rwidth() += kIconLabelGap;
      placeSpeed(running, applyFrames);
      break;
    case StatusLayout::onlyImage:
      placeIcon(running, applyFrames);
      break;
    case StatusLayout::onlyLabel:
      placeSpeed(running, applyFrames);
      break;
  }
  if (applyFrames) dotFrame_ = kDotFrame;
  return QSizeF(running.width() + kMargin, kContentHeight);
}

// In a frame 22 high, a rectangle at y 0 and 12 high moves to y 10. Applying it twice gives the
// first rectangle back.
QRectF StatusView::flipped(const QRectF& r) const {
  return QRectF(r.x(), frame_.height() - r.y() - r.height(), r.width(), r.height());
}

QImage StatusView::renderTemplate(qreal pixelRatio) const {
  const QSize pixels(static_cast<int>(std::ceil(frame_.width() * pixelRatio)),
                     static_cast<int>(std::ceil(frame_.height() * pixelRatio)));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.setDevicePixelRatio(pixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isEnable_) {
    if (auto badge = countryBadgeImage()) badge->draw(painter, flipped(kBadgeRect));
  }
  if (menuImage_) {
    // The icon is tinted on its own, so the disabled opacity applies to it alone before the whole
    // template is coloured.
    const QImage icon = apple_extension::tint(menuImage_->toImage(pixelRatio), tintColor_);
    painter.drawImage(flipped(imageFrame_), icon);
  }
  if (!speedHidden_) {
    const QRectF container = flipped(speedFrame_);
    // Label frames count from the container's bottom, so they are flipped within it: at height 22,
    // a download label at y 0 and 11 high lands 11 below the top.
    auto inContainer = [&](const QRectF& r) {
      return QRectF(container.x() + r.x(),
                    container.y() + (speedFrame_.height() - r.y() - r.height()), r.width(),
                    r.height());
    };
    drawText(painter, arrowLabel_->text(), inContainer(arrowFrame_),
             TextAttributes{arrowLabel_->font(), Qt::black, Qt::AlignCenter});
    drawText(painter, uploadSpeedLabel_->text(), inContainer(uploadFrame_),
             TextAttributes{uploadSpeedLabel_->font(), Qt::black, Qt::AlignLeft});
    drawText(painter, downloadSpeedLabel_->text(), inContainer(downloadFrame_),
             TextAttributes{downloadSpeedLabel_->font(), Qt::black, Qt::AlignLeft});
  }
  return image;
}

// Tinting comes before the dot is painted, so the dot keeps its own colour. The square canvas lets
// a wide strip keep its proportions in a square tray slot.
QImage StatusView::composeTrayImage(const QColor& foreground) const {
  const QImage ink = apple_extension::tint(renderTemplate(kPixelRatio), foreground);
  const int side = std::max(ink.width(), ink.height());
  QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
  square.fill(Qt::transparent);
  square.setDevicePixelRatio(kPixelRatio);
  QPainter painter(&square);
  painter.setRenderHint(QPainter::Antialiasing);
  // Sizes are in pixels but the painter works in points, hence the division by the ratio. At ratio
  // 2, ink of 56 by 44 leaves 12 spare pixels in height, so y is 12 / 4 = 3 points.
  const QPointF offset((side - ink.width()) / (2 * kPixelRatio),
                       (side - ink.height()) / (2 * kPixelRatio));
  painter.drawImage(offset, ink);
  if (!dotHidden_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(themeColor());
    painter.drawRoundedRect(flipped(dotFrame_).translated(offset), kDotRadius, kDotRadius);
  }
  return square;
}

// The width is measured before frame_ is set, and frame_ before layout, which places the speed
// column against it. Without a tray item it stops there, leaving trayImage_ and refreshCount_ as
// they were. dotHidden_ must be set before composeTrayImage reads it.
void StatusView::refreshStatusItem() {
  const qreal width = fittingSize().width();
  statusItemLength_ = width;
  frame_ = QRectF(0, 0, width, kContentHeight);
  layout();
  if (!statusItem_) return;
  ++refreshCount_;
  dotHidden_ = !isEnable_;
  const QColor foreground =
      options_.foreground ? options_.foreground() : QGuiApplication::palette().windowText().color();
  trayImage_ = composeTrayImage(foreground);
  statusItem_->setIcon(QIcon(QPixmap::fromImage(trayImage_)));
}

// Sets the fields only: a refresh must follow before they show, and the next applyEnable
// overwrites both.
void StatusView::setStatusLayoutForTesting(StatusLayout layout, bool speedHidden) {
  statusLayout_ = layout;
  speedHidden_ = speedHidden;
}

}  // namespace zyvra::runner
