import QtQuick
import AppCore.Components

// The content of the device-removal question: the question, a divider, one name per line.
Column {
    property string tips
    property var names: []
    spacing: 8

    Text {
        width: parent.width
        wrapMode: Text.Wrap
        text: parent.tips
        font: Style.s14w400
        color: Colors.text
    }
    Rectangle { width: parent.width; height: 1; color: Colors.light }
    Repeater {
        model: parent.names
        Text {
            required property string modelData
            width: parent.width
            horizontalAlignment: Text.AlignLeft
            text: modelData
            font: Style.s14w700
            color: Colors.text
        }
    }
}
