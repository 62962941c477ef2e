import QtQuick
import AppCore.Components

// The pulsing power picture of the unconnected connect button: its width swings between 30 and
// 40 for 2 s, rests 2 s where it stopped, and so on, while the view is shown.
Item {
    id: root

    implicitWidth: 40
    implicitHeight: 40

    ShakeCycle {
        id: cycle
    }
    SvgWidget {
        id: picture
        objectName: "shakingPicture"
        anchors.centerIn: parent
        name: "homeConnectPowerUnConnect"
        width: 30
        height: width
        size: 40
    }
    SequentialAnimation {
        running: true
        paused: !cycle.swinging
        loops: Animation.Infinite
        NumberAnimation { target: picture; property: "width"; from: 30; to: 40; duration: 500 }
        NumberAnimation { target: picture; property: "width"; from: 40; to: 30; duration: 500 }
    }
    Component.onCompleted: cycle.start()
    Component.onDestruction: cycle.stop()
}
