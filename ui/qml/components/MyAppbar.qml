import QtQuick
import AppCore.Components

// The title bar: 86 high, its controls at the bottom of the band (the window's hidden title bar
// lies over the upper part), back arrow leading, title centred on one line, actions trailing.
Rectangle {
    id: root

    property string title
    property list<Item> actions
    property var onBackClick: null
    property color backgroundColor: Colors.background
    property color titleColor: Colors.text
    property color backIconColor: Colors.text
    readonly property alias titleItem: titleText

    width: parent ? parent.width : 375
    height: 86
    color: backgroundColor

    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 44

        AppBarBack {
            id: back
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            backIconColor: root.backIconColor
            onBackClick: root.onBackClick
        }
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            children: root.actions
        }
        Text {
            id: titleText
            objectName: "appBarTitle"
            // Centred in the bar, kept clear of the side controls on both sides.
            readonly property real side: Math.max(back.width, actionRow.width + 8)
            anchors.centerIn: parent
            width: parent.width - 2 * side
            height: parent.height
            text: root.title
            color: root.titleColor
            font: Style.s16w500
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            maximumLineCount: 1
            wrapMode: Text.NoWrap
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 8
            clip: true
        }
    }
}
