import QtQuick

// A plain tap area: no hover, splash, highlight or focus colouring; every tap runs the action.
Item {
    id: root

    default property alias content: holder.data
    property var action: null

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    activeFocusOnTab: true

    Item {
        id: holder
        anchors.fill: parent
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: if (root.action) root.action()
    }
}
