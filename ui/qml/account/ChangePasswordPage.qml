import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Runtime
import AppCore.Account

// "/changePassword": the current and the new password.
MyScaffold {
    id: page
    objectName: "changePasswordPage"
    required property ChangePasswordLogic logic

    appBar: MyAppbar { title: Tr.t("changePassword", Tr.revision) }

    BaseContainer {
        anchors.left: parent.left
        anchors.right: parent.right
        ColumnLayout {
            width: parent.width
            spacing: 14
            InputWidget {
                submitButton: submit
                Layout.fillWidth: true
                label: Tr.t("oldPassword", Tr.revision)
                showLabel: true
                hideText: true
                onChanged: (value) => page.logic.oldPassword = value
            }
            TextLink {
                text: Tr.t("forgotPassword", Tr.revision) + "?"
                action: () => AppRouter.toNamed("/forgetPassword")
            }
            InputWidget {
                submitButton: submit
                Layout.fillWidth: true
                label: Tr.t("newPassword", Tr.revision)
                showLabel: true
                hideText: true
                onChanged: (value) => page.logic.newPassword = value
            }
            Item { implicitHeight: 16 }
            RoundedCornersButton {
                id: submit
                Layout.fillWidth: true
                text: Tr.t("confirm", Tr.revision)
                onTap: () => page.logic.runModifyPwd()
            }
        }
    }
}
