import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Account

// "/setPassword": a first password, typed twice.
MyScaffold {
    id: page
    objectName: "setPasswordPage"
    backgroundColor: Colors.white
    required property SetPasswordLogic logic

    appBar: MyAppbar { title: Tr.t("setPassword", Tr.revision) }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 15
        spacing: 14
        InputWidget {
            submitButton: submit
            Layout.fillWidth: true
            label: Tr.t("newPassword", Tr.revision)
            showLabel: true
            hint: Tr.t("passwordHint", Tr.revision)
            hideText: true
            onChanged: (value) => page.logic.newPassword = value
        }
        InputWidget {
            submitButton: submit
            Layout.fillWidth: true
            label: Tr.t("confirmPassword", Tr.revision)
            showLabel: true
            hint: Tr.t("passwordHint", Tr.revision)
            hideText: true
            onChanged: (value) => page.logic.confirmPassword = value
        }
        RoundedCornersButton {
            id: submit
            Layout.fillWidth: true
            Layout.topMargin: 10
            text: Tr.t("confirm", Tr.revision)
            onTap: () => page.logic.runSetPwd()
        }
        Item { Layout.fillHeight: true }
    }
}
