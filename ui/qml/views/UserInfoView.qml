import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Views

// The account row: the user's picture, the signed-in e-mail address (or "Please sign in") with a
// copy button, and the arrow to the account page when there is a tap action.
BaseContainer {
    id: root

    property var action: null

    marginLeft: 0
    marginTop: 0
    marginRight: 0
    marginBottom: 0
    implicitHeight: 22 + paddingTop + paddingBottom + 8

    UserInfoModel {
        id: info
    }

    MouseArea {
        objectName: "userRowTap"
        width: row.width
        height: row.height
        enabled: typeof root.action === "function"
        onClicked: root.action()
    }

    RowLayout {
        id: row
        width: root.width - root.paddingLeft - root.paddingRight
        height: 30
        spacing: 0

        SvgWidget {
            name: "settingUserIcon"
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            Layout.preferredWidth: 10
        }
        Item {
            id: nameArea
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Anchored, so that a right-to-left row puts it at the right of its space.
            Row {
                anchors.left: parent.left
                height: parent.height
                spacing: 6
                Text {
                    id: shown
                    objectName: "userText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, nameArea.width - (copy.visible ? copy.width + 6 : 0))
                    text: { Tr.revision; return info.shownText }
                    font: Style.s14w400
                    color: Colors.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    // An address reads left to right, also in right-to-left languages.
                    textFormat: Text.PlainText
                    horizontalAlignment: Tr.rtl ? Text.AlignRight : Text.AlignLeft
                    LayoutMirroring.enabled: false
                }
                Item {
                    id: copy
                    objectName: "copyButton"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    visible: info.signedIn
                    CopyGlyph {
                        anchors.centerIn: parent
                        color: Colors.text
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: info.copy()
                    }
                }
            }
        }
        SvgWidget {
            objectName: "userArrow"
            name: "commonRightArrow"
            size: 24
            visible: typeof root.action === "function"
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
