import QtQuick
import QtQuick.Controls
import AppCore.Components

// The text area and the screenshot grid (at most 4) that the new-ticket and reply pages share.
Column {
    id: root
    property string hint
    property var onSubmit: null
    property alias text: area.text
    property var selectedImages: []
    spacing: 10

    BaseContainer {
        width: parent.width
        TextArea {
            id: area
            width: parent.width
            height: Math.max(200, implicitHeight)
            placeholderText: root.hint
            wrapMode: TextEdit.Wrap
            background: null
            Keys.onReturnPressed: function(event) {
                if (event.modifiers & Qt.ControlModifier && typeof root.onSubmit === "function")
                    root.onSubmit()
                else
                    event.accepted = false
            }
        }
    }
    BaseContainer {
        width: parent.width
        Column {
            // The card's width, and anchors, not the column's own x: they mirror, so a
            // right-to-left language puts the title and the grid at the card's right.
            width: parent.width
            spacing: 20
            Text {
                anchors.left: parent.left
                text: Tr.t("addScreenshot", Tr.revision)
                font: Style.s14w400
                color: Colors.text
            }
            ImageGrid {
                anchors.left: parent.left
                images: root.selectedImages
                onAdd: {
                    const room = 4 - root.selectedImages.length
                    root.selectedImages = root.selectedImages.concat(Kit.pickImages(room))
                }
                onRemove: function(index) {
                    const list = root.selectedImages.slice()
                    list.splice(index, 1)
                    root.selectedImages = list
                }
            }
        }
    }
}
