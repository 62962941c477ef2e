import QtQuick
import AppCore.Components

// Picked pictures, each with a remove mark, and an add tile while fewer than 4 are picked;
// in a box 200 wide.
Grid {
    id: grid
    property var images: []
    signal add()
    signal remove(int index)
    columns: 3
    spacing: 6
    width: 200

    Repeater {
        model: grid.images
        delegate: Image {
            objectName: "pickedImage"
            required property string modelData
            required property int index
            width: 60
            height: 60
            fillMode: Image.PreserveAspectCrop
            source: modelData
            Text {
                anchors.right: parent.right
                text: "✕"
                color: Colors.white
                font.pixelSize: 14
                TapHandler { onTapped: grid.remove(index) }
            }
        }
    }
    Rectangle {
        objectName: "addTile"
        visible: grid.images.length < 4
        width: 60
        height: 60
        color: Colors.background
        Text {
            anchors.centerIn: parent
            text: "+"
            font.pixelSize: 28
            color: Colors.disabled
        }
        TapHandler { onTapped: grid.add() }
    }
}
