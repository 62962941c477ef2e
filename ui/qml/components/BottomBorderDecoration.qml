import QtQuick

// No fill; a line 2 pixels thick along the bottom edge only.
Item {
    property color lineColor: Colors.primary
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 2
        color: parent.lineColor
    }
}
