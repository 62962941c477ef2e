import QtQuick
import AppCore.Components

// A disc filled with a vertical gradient under a disc of the inner colour, leaving a ring
// `ringWidth` wide.
Item {
    id: ring

    property color topColor: Colors.disabled
    property color bottomColor: Colors.secondary
    property color inner: Colors.white
    property real outerSize: 190
    property real ringWidth: 12

    width: outerSize
    height: outerSize

    Rectangle {
        objectName: "ringOuter"
        anchors.fill: parent
        radius: width / 2
        gradient: Gradient {
            GradientStop { position: 0; color: ring.topColor }
            GradientStop { position: 1; color: ring.bottomColor }
        }
    }
    Rectangle {
        objectName: "ringInner"
        anchors.centerIn: parent
        width: ring.outerSize - 2 * ring.ringWidth
        height: width
        radius: width / 2
        color: ring.inner
    }
}
