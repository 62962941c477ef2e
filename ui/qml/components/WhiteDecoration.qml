import QtQuick
import AppCore.Components

// White fill, corners rounded with `radius` (square by default), no border.
Rectangle {
    color: Colors.white
    radius: 0
    border.width: 0
}
