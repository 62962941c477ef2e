import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import AppCore.Main
import AppCore.Components

// The main page frame: the home and settings views over an icon-only bottom tab bar.
Item {
    id: page
    objectName: "mainPage"
    // Mirrored with the root view, which follows the chosen language, not the system's.

    readonly property color selectedColor: Colors.primary
    readonly property color idleColor: Colors.text

    MainPageController {
        id: logic
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Swiping never changes tabs; a change is immediate.
        StackLayout {
            id: tabView
            objectName: "tabView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: logic.currentIndex
            HomeView {}
            SettingsView {}
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Colors.separator
        }

        Row {
            id: tabBar
            objectName: "tabBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 50
            Repeater {
                model: [{ "glyph": "\ue603", "kind": "home" }, { "glyph": "\ue604", "kind": "settings" }]
                delegate: Item {
                    required property int index
                    required property var modelData
                    width: tabBar.width / 2
                    height: tabBar.height
                    TabIcon {
                        anchors.centerIn: parent
                        glyph: modelData.glyph
                        kind: modelData.kind
                        color: logic.currentIndex === index ? page.selectedColor : page.idleColor
                    }
                    MouseArea {
                        objectName: "tab" + index
                        anchors.fill: parent
                        onClicked: logic.currentIndex = index
                    }
                }
            }
        }
    }
}
