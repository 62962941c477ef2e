import QtQuick
import QtQuick.Controls
import AppCore.Runtime

// A route whose page is not built yet.
Page {
    id: page
    property string routeName: ""

    Label {
        anchors.centerIn: parent
        text: page.routeName
    }

    Component.onCompleted: routeName = AppRouter.currentRoute
}
