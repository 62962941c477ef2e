import QtQuick
import AppCore.Components

// The rounded push button; a tap within a second of the previous tap is ignored. Without an
// onTap it is grey and does nothing.
Item {
    id: root

    property string text
    property var onTap: null
    property color color: Colors.primary
    property color borderColor: "transparent"
    property color textColor: Colors.white
    property real textSize: 14
    property int fontWeight: 500
    property real minWidth: 0
    property Component iconRight: null
    readonly property bool enabledButton: typeof onTap === "function"
    readonly property alias label: labelText

    implicitHeight: 40
    implicitWidth: Math.max(minWidth, row.implicitWidth + 32)
    height: implicitHeight
    activeFocusOnTab: enabledButton

    TapThrottle {
        id: throttle
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: root.enabledButton ? root.color : Colors.disabled
        border.color: root.borderColor
        border.width: 1
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Text {
            id: labelText
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            color: root.textColor
            font.pixelSize: root.textSize
            font.weight: root.fontWeight
        }
        Loader {
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: root.iconRight
            active: root.iconRight !== null
        }
    }
    function tap() {
        if (!enabledButton)
            return
        // Takes the focus from an open text field before anything else.
        root.forceActiveFocus()
        if (throttle.tap())
            root.onTap()
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.enabledButton
        onClicked: root.tap()
    }
}
