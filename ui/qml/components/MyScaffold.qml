import QtQuick

// The frame of a page: the app bar on top, the body below it, on the page background.
Rectangle {
    id: root

    property Item appBar: null
    default property alias body: bodyHolder.data
    property alias backgroundColor: root.color
    // Only the sign-up page and the ticket conversation shrink for an on-screen keyboard; this
    // desktop has none, so the setting only travels.
    property bool resizeToAvoidBottomInset: false

    color: Colors.background

    Item {
        id: barHolder
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: root.appBar ? root.appBar.height : 0
        children: root.appBar ? [root.appBar] : []
    }
    Item {
        id: bodyHolder
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: barHolder.bottom
        anchors.bottom: parent.bottom
    }
}
