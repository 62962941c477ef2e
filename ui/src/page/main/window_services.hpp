#pragma once

// What the main page needs of the window around it: closing held back and asked for, the
// window's minimise and restore, and the URLs the application receives. The host implements it
// over its window and hands it over before the page loads.

#include <QObject>
#include <QString>

namespace appcore::page {

class WindowServices : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // While held back, a close request arrives as windowClose and the window stays.
  virtual void setPreventClose(bool prevent) = 0;
  // A close request, as the window's close button makes it.
  virtual void close() = 0;

  // The services the page uses; none before the host sets them.
  static void setCurrent(WindowServices* services);
  static WindowServices* current();

 signals:
  void windowClose();
  void windowMinimize();
  void windowRestore();
  void urlReceived(const QString& url);
};

}  // namespace appcore::page
