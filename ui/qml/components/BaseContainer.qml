import QtQuick
import AppCore.Components

// The white rounded card pages group their content in. With no height given it is as high as
// its child.
Item {
    id: root

    default property alias content: holder.data
    property real marginLeft: 15
    property real marginTop: 15
    property real marginRight: 15
    property real marginBottom: 15
    property real paddingLeft: 15
    property real paddingTop: 15
    property real paddingRight: 15
    property real paddingBottom: 15
    property real radius: 15
    property real fixedHeight: -1

    implicitHeight: fixedHeight >= 0 ? fixedHeight
        : marginTop + paddingTop + holder.childrenRect.height + paddingBottom + marginBottom
    implicitWidth: marginLeft + paddingLeft + holder.childrenRect.width + paddingRight + marginRight

    Rectangle {
        id: card
        anchors.fill: parent
        anchors.leftMargin: root.marginLeft
        anchors.topMargin: root.marginTop
        anchors.rightMargin: root.marginRight
        anchors.bottomMargin: root.marginBottom
        color: Colors.white
        radius: root.radius
        border.width: 1
        border.color: "transparent"

        Item {
            id: holder
            anchors.fill: parent
            anchors.leftMargin: root.paddingLeft
            anchors.topMargin: root.paddingTop
            anchors.rightMargin: root.paddingRight
            anchors.bottomMargin: root.paddingBottom
        }
    }
}
