#pragma once

// The system-tray object and the image chooser. The UI library never shows a tray icon: the host
// owns the status-bar item.

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

class QSystemTrayIcon;

namespace appcore::platform {

struct SystemUtils {
  // Made on the first call and kept; never shown.
  static QSystemTrayIcon* getTray();
  static void closeTray();
};

// The file chooser: a caption, a start folder and the name filters, answering the chosen files.
using FileChooser = std::function<QStringList(const QString& caption, const QStringList& filters)>;

struct MacClient {
  // The groups "JPEGs" (jpg, jpeg) and "PNGs" (png); empty when the user cancels.
  static QStringList pickMultiImage(const QString& caption = {});
  static QStringList imageFilters();
  // Parts of interface names that mark another VPN.
  static std::vector<std::string> getOtherVpnList() { return {"tap", "tun", "ppp", "ipsec"}; }
  // Replaces the QFileDialog (tests); none restores it.
  static void setFileChooser(FileChooser chooser);
};

}  // namespace appcore::platform
