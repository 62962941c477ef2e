import QtQuick
import AppCore.Components

// A tappable text in the link colour with the pointing hand.
Text {
    id: root
    property var action: null
    color: Colors.primary
    font: Style.s14w400
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: if (root.action) root.action()
    }
}
