import QtQuick
import QtQuick.Controls
import AppCore.Runtime
import AppCore.Components

// The root of the UI library: white until the start-up answers, then the route stack.
Item {
    id: root

    LayoutMirroring.enabled: Tr.rtl
    LayoutMirroring.childrenInherit: true

    // The layer above every page: the screen kit puts its dialogs and toasts here.
    readonly property alias overlay: overlaySlot
    readonly property alias prepare: prepare
    readonly property alias stack: stack

    implicitWidth: 375
    implicitHeight: 667

    AppPrepare {
        id: prepare
    }

    Rectangle {
        anchors.fill: parent
        color: Colors.white
        visible: !prepare.ready
    }

    StackView {
        id: stack
        anchors.fill: parent
        visible: prepare.ready
    }

    Connections {
        target: prepare.router

        function onPushed(routeId, name, page, routeArguments) {
            stack.push(page, prepare.pageProperties(routeId), StackView.Immediate)
            Qt.callLater(function () {
                prepare.router.pageReady(routeId)
            })
        }
        function onPopped(routeId) {
            stack.pop(StackView.Immediate)
        }
    }

    Item {
        id: overlaySlot
        anchors.fill: parent
        z: 1000

        DialogHost {}
    }

    Component.onCompleted: prepare.build()
}
