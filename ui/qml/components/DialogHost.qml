import QtQuick
import QtQuick.Controls.Basic
import AppCore.Components

// The dialog and toast overlay of the window, placed in the root's overlay slot: the mask, the
// dialogs (newest on top), the loading indicator and the toast, as the C++ overlay holds them.
// Escape is the back request (an application-wide key filter of the kit).
Item {
    id: host

    readonly property DialogOverlay overlay: Kit.overlay
    anchors.fill: parent

    Popup {
        id: mask
        objectName: "dialogMask"
        parent: host
        x: 0
        y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        z: 0
        padding: 0
        modal: false
        closePolicy: Popup.NoAutoClose
        visible: host.overlay.maskVisible
        enter: null
        exit: null
        background: Rectangle { color: Colors.dialogMask }
        contentItem: MouseArea {
            onClicked: host.overlay.maskTapped()
        }
    }

    Instantiator {
        model: host.overlay.dialogs
        delegate: Popup {
            id: dialog
            required property var modelData
            required property int index
            readonly property string kind: modelData.kind
            readonly property real sideGap: kind === "info" ? 40 : 25
            parent: host
            z: 1 + index
            padding: 0
            modal: false
            closePolicy: Popup.NoAutoClose
            visible: true
            enter: null
            exit: null
            background: null
            width: (parent ? parent.width : 375) - 2 * sideGap
            x: sideGap
            y: ((parent ? parent.height : 667) - height) / 2
            contentItem: Loader {
                id: view
                source: dialog.kind === "info" ? "InfoDialog.qml"
                      : dialog.kind === "confirm" ? "ConfirmDialog.qml"
                      : dialog.modelData.component + ".qml"
                onLoaded: {
                    const data = dialog.modelData
                    item.width = Qt.binding(() => dialog.width)
                    if (dialog.kind === "custom") {
                        const properties = data.properties || {}
                        for (const key in properties)
                            item[key] = properties[key]
                        return
                    }
                    for (const key in data) {
                        if (key === "id")
                            item.dialogId = data.id
                        else if (key !== "kind" && key in item)
                            item[key] = data[key]
                    }
                }
            }
        }
    }

    Popup {
        id: loading
        objectName: "loadingPopup"
        parent: host
        z: 1000
        padding: 0
        closePolicy: Popup.NoAutoClose
        visible: host.overlay.loadingVisible
        enter: null
        exit: null
        background: null
        x: ((parent ? parent.width : 0) - width) / 2
        y: ((parent ? parent.height : 0) - height) / 2
        contentItem: CustomLoading {
            message: host.overlay.loadingMessage
        }
    }

    Popup {
        id: toast
        objectName: "toastPopup"
        parent: host
        z: 2000
        closePolicy: Popup.NoAutoClose
        visible: host.overlay.toastVisible
        enter: null
        exit: null
        padding: 12
        readonly property real maxWidth: (parent ? parent.width : 375) - 80
        x: ((parent ? parent.width : 0) - width) / 2
        y: ((parent ? parent.height : 0) - height) / 2
        background: Rectangle { color: Colors.toastBackground; radius: 8 }
        contentItem: Text {
            width: Math.min(implicitWidth, toast.maxWidth - 24)
            text: host.overlay.toastText
            color: Colors.white
            font.pixelSize: 15
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
