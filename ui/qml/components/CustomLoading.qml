import QtQuick
import AppCore.Components

// The loading card: twelve fading white dots turning once in 1.2 s over the message.
Rectangle {
    id: root

    property string message

    implicitWidth: 140
    implicitHeight: column.implicitHeight + 36
    radius: 10
    color: Colors.text

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 24
        spacing: 12

        Item {
            id: spinner
            width: 50
            height: 50
            anchors.horizontalCenter: parent.horizontalCenter
            property int step: 0
            Repeater {
                model: 12
                Rectangle {
                    required property int index
                    width: 6
                    height: 6
                    radius: 3
                    color: Colors.white
                    opacity: ((index - spinner.step + 12) % 12 + 1) / 12
                    x: 25 - 3 + 20 * Math.sin(index * Math.PI / 6)
                    y: 25 - 3 - 20 * Math.cos(index * Math.PI / 6)
                }
            }
            NumberAnimation on step {
                from: 0
                to: 12
                duration: 1200
                loops: Animation.Infinite
            }
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.message
            font: Style.s14w400
            color: Colors.white
        }
    }
}
