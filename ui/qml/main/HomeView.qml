import QtQuick
import AppCore.Home

// The home tab of the main page.
HomeWidget {
    objectName: "homeView"
}
