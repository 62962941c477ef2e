import QtQuick
import AppCore.Components
import AppCore.Views
import AppCore.Settings

// The settings tab: the logo, the account row and the group of entries (language, feedback with
// the unread marker).
Rectangle {
    id: root
    objectName: "settingsWidget"

    // The window's top safe-area inset.
    property real paddingTop: 0
    readonly property SettingsLogic logic: settingsLogic

    color: Colors.background

    SettingsLogic {
        id: settingsLogic
    }
    // After the tab's first frame.
    Component.onCompleted: Qt.callLater(settingsLogic.ready)

    Column {
        width: parent.width

        Item {
            width: 1
            height: root.paddingTop + 30
        }
        SvgWidget {
            objectName: "settingsLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            name: "homeIconLogo"
        }
        Item {
            width: 1
            height: 10
        }
        Item {
            width: parent.width
            height: account.implicitHeight
            UserInfoView {
                id: account
                objectName: "accountRow"
                x: 10
                width: parent.width - 15
                action: function () { settingsLogic.clickAccount() }
            }
        }
        Item {
            width: 1
            height: 10
        }
        Rectangle {
            x: 10
            width: parent.width - 20
            height: group.height
            radius: 15
            color: Colors.white

            Column {
                id: group
                x: 20
                width: parent.width - 40

                SettingEntry {
                    objectName: "languageEntry"
                    width: parent.width
                    picture: "settingLanguagesIcon"
                    textKey: "language"
                    onTapped: settingsLogic.clickLanguages()
                }
                Rectangle {
                    x: Tr.rtl ? 0 : 45
                    width: parent.width - 45
                    height: 1
                    color: Colors.light
                }
                SettingEntry {
                    objectName: "feedbackEntry"
                    width: parent.width
                    picture: "settingFeedbackIcon"
                    textKey: "feedback"
                    hasMarker: true
                    markerVisible: settingsLogic.state.hasUnreadTicket
                    onTapped: settingsLogic.clickReportProblem()
                }
            }
        }
    }
}
