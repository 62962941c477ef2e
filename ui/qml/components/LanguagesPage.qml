import QtQuick
import AppCore.Components

// The languages page: the system-language row, then the fifteen languages by their own names,
// the marked one ticked in green.
MyScaffold {
    id: page

    // Handed over by the router with the route.
    required property LanguagesLogic logic

    appBar: MyAppbar {
        title: Tr.t("language", Tr.revision)
    }

    ListView {
        id: list
        objectName: "languageList"
        anchors.fill: parent
        anchors.topMargin: 10
        clip: true
        model: page.logic ? 1 + page.logic.displayNames.length : 0
        delegate: Rectangle {
            id: row
            required property int index
            readonly property bool marked: page.logic.markedRow === index
            width: ListView.view.width
            height: 52
            color: Colors.white

            Text {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: mark.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
                text: row.index === 0 ? Tr.t("systemLanguage", Tr.revision)
                                      : page.logic.displayNames[row.index - 1]
                font: Style.s15w400
                color: Style.s15w400Color
            }
            // The mark is painted: a ticked green circle, or an empty grey one.
            Rectangle {
                id: mark
                objectName: row.marked ? "markedCircle" : "emptyCircle"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                radius: 10
                color: row.marked ? Colors.primary : "transparent"
                border.width: row.marked ? 0 : 1.5
                border.color: Colors.disabled
                Canvas {
                    anchors.fill: parent
                    visible: row.marked
                    onPaint: {
                        const c = getContext("2d")
                        c.reset()
                        c.strokeStyle = Colors.white.toString()
                        c.lineWidth = 2
                        c.lineCap = "round"
                        c.beginPath()
                        c.moveTo(5.5, 10.5)
                        c.lineTo(8.5, 13.5)
                        c.lineTo(14.5, 7)
                        c.stroke()
                    }
                }
            }
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.leftMargin: 16
                height: 1
                color: Colors.light
                visible: row.index < list.count - 1
            }
            CustomInkWell {
                anchors.fill: parent
                action: function () { page.logic.tapRow(row.index) }
            }
        }
    }
}
