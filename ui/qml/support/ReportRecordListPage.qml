import QtQuick
import AppCore.Components
import AppCore.Support

// The ticket list: the back end's tickets, then the two help topics; the add button below.
MyScaffold {
    id: page
    objectName: "reportRecordListPage"

    required property ReportRecordListLogic logic

    appBar: MyAppbar {
        title: Tr.t("feedbackRecordList", Tr.revision)
    }

    ListView {
        id: list
        objectName: "ticketList"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: addButton.top
        anchors.bottomMargin: 10
        clip: true
        model: page.logic ? page.logic.workList : []
        delegate: Item {
            id: row
            required property var modelData
            required property int index
            width: ListView.view.width
            height: 64
            Rectangle {
                visible: row.index > 0
                x: 15
                width: parent.width - 30
                height: 1
                color: Colors.light
            }
            // The mark's box stays when it is hidden, so every title starts at the same place.
            Item {
                id: markBox
                // Anchored, not placed, so that right-to-left mirroring moves it to the right.
                anchors.left: parent.left
                width: 45
                height: parent.height
                Rectangle {
                    objectName: "unreadMark"
                    anchors.centerIn: parent
                    width: 10
                    height: 10
                    radius: 5
                    color: "red"
                    visible: row.modelData.unread
                }
            }
            Column {
                anchors.left: markBox.right
                anchors.right: status.left
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    width: parent.width
                    text: row.modelData.feedbackContent
                    font: Style.s16w400
                    color: Colors.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    text: row.modelData.age
                    font: Style.s12w400
                    color: Colors.secondary
                }
            }
            Rectangle {
                id: status
                anchors.right: parent.right
                anchors.rightMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                width: 60
                height: 20
                radius: 10
                color: row.modelData.statusColor
                Text {
                    anchors.fill: parent
                    anchors.margins: 2
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    text: row.modelData.statusText
                    color: Colors.white
                    font: Style.s12w400
                    fontSizeMode: Text.Fit
                    minimumPixelSize: 6
                }
            }
            TapHandler {
                onTapped: page.logic.runClickItem(row.index)
            }
        }
    }

    RoundedCornersButton {
        id: addButton
        objectName: "addButton"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 15
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 30
        height: 40
        text: Tr.t("addReport", Tr.revision)
        onTap: function() { if (page.logic) page.logic.runClickAdd() }
    }
}
