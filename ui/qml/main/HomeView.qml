import QtQuick
import QtQuick.Controls

// Stands in for the home view (connect button, state, location) until it is built.
Rectangle {
    objectName: "homeView"
    color: "#FFFFFF"

    Column {
        anchors.centerIn: parent
        spacing: 24

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Qt.application.displayName || "Zyvra"
            font.pixelSize: 28
            font.bold: true
            color: "#1A1A1A"
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 140
            height: 140
            radius: 70
            color: "#F2F2F2"
            border.color: "#1AAD19"
            border.width: 4
            Label {
                anchors.centerIn: parent
                text: qsTr("Connect")
                font.pixelSize: 20
                color: "#1AAD19"
            }
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Not connected")
            color: "#4D4D4D"
        }
    }
}
