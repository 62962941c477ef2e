import QtQuick
import AppCore.Components

// The one-button information card, 40 from the window's sides: icon, title, message, and the
// button over the card's width.
Rectangle {
    id: root

    property int dialogId
    property string title
    property string content
    property string iconImage
    property string btnStr

    radius: 10
    color: Colors.white
    implicitHeight: column.implicitHeight
    clip: true

    Column {
        id: column
        width: parent.width
        topPadding: 20
        spacing: 12

        SvgWidget {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.iconImage !== ""
            name: root.iconImage
            size: 40
        }
        Text {
            objectName: "infoTitle"
            visible: root.title !== ""
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.title
            font: Style.s16w500
            color: Colors.text
        }
        Text {
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.content
            font: Style.s14w400
            color: Colors.secondary
            bottomPadding: 8
        }
        Rectangle {
            objectName: "infoButton"
            width: parent.width
            height: 44
            color: Colors.accent
            Text {
                anchors.centerIn: parent
                text: root.btnStr
                font: Style.s16w500
                color: Colors.white
            }
            MouseArea {
                anchors.fill: parent
                onClicked: Kit.overlay.pressButton(root.dialogId, 0)
            }
        }
    }
}
