import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Runtime
import AppCore.Account

// "/account": devices, the password rows, deletion, about, and the sign-out.
MyScaffold {
    id: page
    objectName: "accountPage"
    required property AccountLogic logic
    readonly property var hasPassword: logic ? logic.hasPassword : undefined

    appBar: MyAppbar { title: Tr.t("myAccount", Tr.revision) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        BaseContainer {
            Layout.fillWidth: true
            paddingTop: 0
            paddingBottom: 0
            ColumnLayout {
                width: parent.width
                AccountRow { title: Tr.t("devices", Tr.revision); action: () => AppRouter.toNamed("/devices") }
            }
        }
        BaseContainer {
            Layout.fillWidth: true
            paddingTop: 0
            paddingBottom: 0
            ColumnLayout {
                width: parent.width
                spacing: 0
                AccountRow {
                    objectName: "changePasswordRow"
                    visible: page.hasPassword === true
                    title: Tr.t("changePassword", Tr.revision)
                    action: () => AppRouter.toNamed("/changePassword")
                }
                AccountRow {
                    objectName: "setPasswordRow"
                    visible: page.hasPassword === false
                    title: Tr.t("setPassword", Tr.revision)
                    action: () => page.logic.runToSetPasswordPage()
                }
                AccountRow { title: Tr.t("deleteAccount", Tr.revision); action: () => AppRouter.toNamed("/deleteAccount") }
                AccountRow { title: Tr.t("about", Tr.revision); action: () => AppRouter.toNamed("/about") }
            }
        }
        RoundedCornersButton {
            objectName: "logoutButton"
            Layout.fillWidth: true
            Layout.margins: 15
            Layout.topMargin: 30
            text: Tr.t("logout", Tr.revision)
            onTap: () => page.logic.runLogout()
        }
        Item { Layout.fillHeight: true }
    }
}
