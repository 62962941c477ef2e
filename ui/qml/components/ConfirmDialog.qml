import QtQuick
import AppCore.Components

// The two-button question, 25 from the window's sides: a gap, the content (or its view), then
// "cancel" and "confirm" of equal width under a thin green line.
Rectangle {
    id: root

    property int dialogId
    property string content
    property string contentComponent
    property var contentProperties: ({})
    property string btnStrLeft
    property string btnStrRight

    radius: 8
    color: Colors.white
    implicitHeight: column.implicitHeight
    clip: true

    Column {
        id: column
        width: parent.width

        Item { width: 1; height: 20 }
        Loader {
            id: customContent
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            active: root.contentComponent !== ""
            visible: active
            source: active ? root.contentComponent + ".qml" : ""
            // The properties may come after the component's name.
            function apply() {
                for (const key in root.contentProperties)
                    item[key] = root.contentProperties[key]
            }
            onLoaded: apply()
            Connections {
                target: root
                function onContentPropertiesChanged() {
                    if (customContent.item)
                        customContent.apply()
                }
            }
        }
        Text {
            visible: !customContent.active
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.content
            font: Style.s14w400
            color: Colors.secondary
        }
        Item { width: 1; height: 20 }
        Rectangle { width: parent.width; height: 1; color: Colors.primary }
        Row {
            width: parent.width
            height: 44
            CustomInkwell {
                objectName: "confirmLeft"
                width: parent.width / 2
                height: parent.height
                action: function () { Kit.overlay.pressButton(root.dialogId, 0) }
                Rectangle {
                    anchors.fill: parent
                    color: Colors.white
                    Text {
                        anchors.centerIn: parent
                        text: root.btnStrLeft
                        font: Style.s16w700
                        color: Colors.accent
                    }
                }
            }
            CustomInkwell {
                objectName: "confirmRight"
                width: parent.width / 2
                height: parent.height
                action: function () { Kit.overlay.pressButton(root.dialogId, 1) }
                Rectangle {
                    anchors.fill: parent
                    color: Colors.primary
                    Text {
                        anchors.centerIn: parent
                        text: root.btnStrRight
                        font: Style.s16w700
                        color: Colors.white
                    }
                }
            }
        }
    }
}
