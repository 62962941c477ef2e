import QtQuick
import AppCore.Components

// The small circular tick box of the forms.
Rectangle {
    id: root
    property bool checked: false
    signal toggled()
    width: 18
    height: 18
    radius: 9
    color: checked ? Colors.primary : "transparent"
    border.width: checked ? 0 : 1.5
    border.color: Colors.disabled
    Text {
        anchors.centerIn: parent
        visible: root.checked
        text: "\u2713"
        color: Colors.white
        font.pixelSize: 12
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.toggled()
    }
}
