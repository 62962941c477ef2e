#pragma once

// The screenshots a ticket page picks: `PickedImages` is the page's list (the page makes it,
// the grid adds and removes in place, the page reads it when it sends), `NineImageLogic` the
// grid's rules: at most four, all of a choice or none of it, removal by position.

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace appcore::components {

class PickedImages : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { pathRole = Qt::UserRole + 1, urlRole };

  explicit PickedImages(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(paths_.size()); }
  const QStringList& paths() const { return paths_; }
  void append(const QStringList& paths);
  // False for a position outside the list.
  bool removeAt(int index);
  Q_INVOKABLE void clear();

 signals:
  void countChanged();

 private:
  QStringList paths_;
};

class NineImageLogic : public QObject {
  Q_OBJECT
  Q_PROPERTY(
      appcore::components::PickedImages* images READ images WRITE setImages NOTIFY imagesChanged)
  Q_PROPERTY(bool showsAddTile READ showsAddTile NOTIFY tilesChanged)
  Q_PROPERTY(int tileCount READ tileCount NOTIFY tilesChanged)

 public:
  static constexpr int kLimit = 4;

  explicit NineImageLogic(QObject* parent = nullptr);

  PickedImages* images() const { return images_; }
  void setImages(PickedImages* images);
  bool showsAddTile() const { return count() < kLimit; }
  int tileCount() const { return count() + (showsAddTile() ? 1 : 0); }

  // The add tile's tap: the system's chooser for JPEG and PNG files (MacClient.pickMultiImage),
  // then all of the chosen files or, when they do not fit, none
  // and the toast "You can select up to %s pictures" with the free places.
  Q_INVOKABLE void pick();
  Q_INVOKABLE void remove(int index);

 signals:
  void imagesChanged();
  void tilesChanged();

 private:
  int count() const { return images_ ? images_->count() : 0; }

  QPointer<PickedImages> images_;
};

}  // namespace appcore::components
