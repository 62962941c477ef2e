import QtQuick

// A tap area that ignores taps while its action runs. An action that returns a promise keeps the
// area busy until the promise settles; a C++ action keeps its own guard and says so in `busy`.
Item {
    id: root

    default property alias content: holder.data
    property var action: null
    property bool busy: running
    property bool running: false

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function tap() {
        if (busy || !action)
            return
        running = true
        let result
        try {
            result = action()
        } catch (error) {
            running = false
            throw error
        }
        if (result && typeof result.then === "function")
            result.then(() => { root.running = false }, error => { root.running = false; throw error })
        else
            running = false
    }

    Item {
        id: holder
        anchors.fill: parent
    }
    MouseArea {
        anchors.fill: parent
        enabled: !root.busy
        onClicked: root.tap()
    }
}
