import QtQuick
import AppCore.Settings

// The settings tab of the main page.
SettingsWidget {
    objectName: "settingsView"
}
