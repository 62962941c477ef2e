import QtQuick
import AppCore.Components
import AppCore.Support
import AppCore.LogViewer

// The log viewer: the operation log's lines as stored; copy and clear in the app bar. The list
// makes only the rows on screen.
MyScaffold {
    id: page
    objectName: "logPage"

    required property LogLogic logic

    appBar: MyAppbar {
        title: Tr.t("logs", Tr.revision)
        actions: [
            ActionText { objectName: "copyAction"; label: "⧉"; onActivated: page.logic.copy() },
            ActionText { objectName: "clearAction"; label: "⌫"; onActivated: page.logic.clearLogs() }
        ]
    }

    component ActionText: Text {
        id: action
        property string label
        signal activated()
        text: label
        padding: 15
        font.pixelSize: 18
        color: Colors.primary
        TapHandler { onTapped: if (page.logic) action.activated() }
    }

    ListView {
        objectName: "logList"
        anchors.fill: parent
        anchors.margins: 15
        clip: true
        model: page.logic ? page.logic.lines : null
        delegate: Text {
            required property string line
            width: ListView.view.width
            text: line
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
        }
    }
}
