#pragma once

// The notice that the service is not available in the user's country: the back-end client asks
// for it by name, the overlay shows it with neither the back request nor the mask closing it,
// and its one button ends the application.

#include <QObject>
#include <QString>

namespace appcore::components {

struct NotAvailableUseView {
  static constexpr const char* kName = "NotAvailableUseView";
  // The view's QML file, by absolute address: the overlay resolves a custom dialog's component
  // against its own folder otherwise.
  static constexpr const char* kComponent =
      "qrc:/qt-project.org/imports/AppCore/Views/NotAvailableUseView";

  // Shows the notice over the window.
  static void show();
  // Routes the back-end client's request for the notice to show().
  static void install();
};

// The notice's button for QML.
class NoticeActions : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // closeApp: the main window goes, and with it the application.
  Q_INVOKABLE void closeApp();
};

}  // namespace appcore::components
