import QtQuick

// All corners rounded with the radius, a border of `borderWidth` in `borderColor`, fill `fill`.
Rectangle {
    property color borderColor: "transparent"
    property real borderWidth: 0
    property color fill: "transparent"
    color: fill
    border.color: borderColor
    border.width: borderWidth
}
