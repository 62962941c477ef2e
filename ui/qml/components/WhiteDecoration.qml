import QtQuick

// White fill, corners rounded with `radius` (square by default), no border.
Rectangle {
    color: "#ffffff"
    radius: 0
    border.width: 0
}
