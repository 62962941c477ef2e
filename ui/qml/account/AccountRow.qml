import QtQuick
import QtQuick.Layouts
import AppCore.Components

// One row of the account cards: a title and the right arrow.
Rectangle {
    id: root
    property string title
    property var action: null
    Layout.fillWidth: true
    implicitHeight: 52
    color: Colors.white
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        Text {
            Layout.fillWidth: true
            text: root.title
            font: Style.s15w400
            color: Style.s15w400Color
            elide: Text.ElideRight
        }
        SvgWidget { name: "commonRightArrow" }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: if (root.action) root.action()
    }
}
