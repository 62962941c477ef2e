import QtQuick
import QtQuick.Controls

// Stands in for the settings view (account, tickets, language, log, about) until it is built.
Rectangle {
    objectName: "settingsView"
    color: "#F7F7F7"

    ListView {
        anchors.fill: parent
        anchors.topMargin: 16
        interactive: false
        model: [qsTr("Account"), qsTr("Tickets"), qsTr("Language"), qsTr("Log"), qsTr("About")]
        delegate: Rectangle {
            required property int index
            required property string modelData
            width: ListView.view.width
            height: 52
            color: "#FFFFFF"
            Label {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: modelData
                color: "#1A1A1A"
            }
            Label {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: index === 2 ? Qt.locale().nativeLanguageName : ""
                color: "#808080"
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: "#EEEEEE"
            }
        }
    }
}
