/*
 * Keeps a list of picture paths behind a Qt item model and lets the grid's logic fill it from the
 * system's file chooser up to a limit. A change to the list runs between the model's begin and end
 * calls and then emits countChanged, which the logic passes on as tilesChanged, so that the tile
 * count and the add tile are read again.
 */
#include "components/views/nine_image_view.hpp"

#include <QUrl>

#include "components/dialog/dialog_utils.hpp"
#include "internationalization/translation_store.hpp"
#include "platform/system_utils.hpp"

namespace appcore::components {
int PickedImages::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant PickedImages::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const QString& path = paths_[index.row()];
  if (role == pathRole || role == Qt::DisplayRole) return path;
  if (role == urlRole) return QUrl::fromLocalFile(path);
  return {};
}

QHash<int, QByteArray> PickedImages::roleNames() const {
  return {{pathRole, "path"}, {urlRole, "fileUrl"}};
}

void PickedImages::append(const QStringList& paths) {
  if (paths.isEmpty()) return;
  // The last row is inclusive: with 2 paths held and 2 added, the new rows are 2 to 3. An empty
  // append would give a last row before the first, hence the return above.
  beginInsertRows({}, count(), count() + static_cast<int>(paths.size()) - 1);
  paths_.append(paths);
  endInsertRows();
  emit countChanged();
}

bool PickedImages::removeAt(int index) {
  if (index < 0 || index >= count()) return false;
  beginRemoveRows({}, index, index);
  paths_.removeAt(index);
  endRemoveRows();
  emit countChanged();
  return true;
}

void PickedImages::clear() {
  if (paths_.isEmpty()) return;
  beginResetModel();
  paths_.clear();
  endResetModel();
  emit countChanged();
}

NineImageLogic::NineImageLogic(QObject* parent) : QObject(parent) {}

void NineImageLogic::setImages(PickedImages* images) {
  if (images_ == images) return;
  // Cuts the old list off first, or its later changes would still refresh this grid's tiles.
  if (images_) disconnect(images_, nullptr, this, nullptr);
  images_ = images;
  if (images_) connect(images_, &PickedImages::countChanged, this, &NineImageLogic::tilesChanged);
  emit imagesChanged();
  emit tilesChanged();
}

void NineImageLogic::pick() {
  if (!images_) return;
  const QStringList chosen = platform::MacClient::pickMultiImage();
  // With 3 held, 1 place is free: a choice of 2 is refused whole and the toast names 1. An empty
  // choice passes the check and append ignores it.
  const int free = kLimit - images_->count();
  if (chosen.size() > free) {
    ToastUtils::show(QString::fromStdString(i18n::tr("selectUpTo", {std::to_string(free)})));
    return;
  }
  images_->append(chosen);
}

void NineImageLogic::remove(int index) {
  if (images_) images_->removeAt(index);
}

}  // namespace appcore::components
