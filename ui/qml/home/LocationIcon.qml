import QtQuick
import AppCore.Views
import AppCore.Components

// A location's picture at `size`, with a thin grey circle around it unless `outlined` is false.
Item {
    id: icon

    property string url
    property real size: 20
    property bool outlined: true

    width: size
    height: size

    CachedImageView {
        anchors.fill: parent
        url: icon.url
        size: icon.size
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 0.5
        border.color: Colors.disabled
        visible: icon.outlined
    }
}
