import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import AppCore.Components
import AppCore.Views

// The screenshot grid of the ticket pages: four columns of square tiles, the picked files first
// and an add tile while fewer than four are picked. `images` is the page's own list.
Item {
    id: root

    property PickedImages images: null
    readonly property real tile: (width - 3 * 10) / 4

    implicitWidth: 4 * 60 + 3 * 10
    implicitHeight: grid.height

    NineImageLogic {
        id: logic
        images: root.images
    }

    Grid {
        id: grid
        objectName: "nineGrid"
        width: root.width
        columns: 4
        columnSpacing: 10
        rowSpacing: 5

        Repeater {
            model: root.images
            delegate: Item {
                id: tileItem
                required property int index
                required property url fileUrl
                objectName: "pictureTile" + index
                width: root.tile
                height: root.tile

                Image {
                    anchors.fill: parent
                    source: tileItem.fileUrl
                    fillMode: Image.Stretch
                    asynchronous: true
                    sourceSize: Qt.size(root.tile * 2, root.tile * 2)
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: viewer.showPicture(tileItem.fileUrl)
                }
                Item {
                    objectName: "removeButton" + tileItem.index
                    anchors.top: parent.top
                    anchors.right: parent.right
                    width: 20
                    height: 20
                    Rectangle {
                        anchors.centerIn: parent
                        width: 16
                        height: 16
                        radius: 8
                        color: Colors.pictureShade
                    }
                    Repeater {
                        model: [45, -45]
                        Rectangle {
                            required property int modelData
                            anchors.centerIn: parent
                            width: 10
                            height: 1.5
                            color: Colors.white
                            rotation: modelData
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: logic.remove(tileItem.index)
                    }
                }
            }
        }
        Item {
            objectName: "addTile"
            width: root.tile
            height: root.tile
            visible: logic.showsAddTile
            Rectangle {
                anchors.fill: parent
                color: "transparent"
                border.color: Colors.disabled
                border.width: 1
            }
            Rectangle {
                anchors.centerIn: parent
                width: parent.width * 0.3
                height: 2
                color: Colors.disabled
            }
            Rectangle {
                anchors.centerIn: parent
                width: 2
                height: parent.height * 0.3
                color: Colors.disabled
            }
            MouseArea {
                anchors.fill: parent
                onClicked: logic.pick()
            }
        }
    }

    // The viewer: one picture at full size over the page; a tap or Escape closes it.
    Popup {
        id: viewer
        objectName: "pictureViewer"
        property url picture
        function showPicture(url) {
            picture = url
            open()
        }
        parent: T.Overlay.overlay
        x: 0
        y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        padding: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle { color: Colors.viewerBackground }
        contentItem: Item {
            Image {
                anchors.fill: parent
                anchors.margins: 10
                source: viewer.picture
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }
            MouseArea {
                anchors.fill: parent
                onClicked: viewer.close()
            }
        }
    }
}
