import QtQuick
import QtQuick.Window
import AppCore.Components
import AppCore.Settings

// The settings tab as the main page shows it, with the dialog overlay.
Window {
    width: 375
    height: 667
    visible: true
    color: Colors.white

    Item {
        anchors.fill: parent
        LayoutMirroring.enabled: Tr.rtl
        LayoutMirroring.childrenInherit: true

        SettingsWidget {
            objectName: "settings"
            anchors.fill: parent
        }
        DialogHost {}
    }
}
