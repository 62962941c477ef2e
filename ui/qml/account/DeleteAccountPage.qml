import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Account

// "/deleteAccount": what deletion means, the agreement, the button.
MyScaffold {
    id: page
    objectName: "deleteAccountPage"
    required property DeleteAccountLogic logic

    appBar: MyAppbar { title: Tr.t("deleteAccount", Tr.revision) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        BaseContainer {
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 10
                Text { Layout.fillWidth: true; wrapMode: Text.Wrap; text: Tr.t("deleteYourAccount", Tr.revision); font: Style.s16w700; color: Colors.text }
                Repeater {
                    model: ["deleteYourAccount1", "deletingYourAccountMeans", "deleteAccountTips1", "deleteAccountTips2"]
                    Text {
                        required property string modelData
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: Tr.t(modelData, Tr.revision)
                        font: Style.s14w400
                        color: Colors.text
                    }
                }
            }
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 15
            Layout.rightMargin: 15
            TickBox {
                objectName: "agreeBox"
                checked: page.logic ? page.logic.isAgree : false
                onToggled: page.logic.isAgree = !page.logic.isAgree
            }
            Flow {
                Layout.fillWidth: true
                Text { text: Tr.t("readAgreeDelete", Tr.revision); font: Style.s12w400; color: Colors.secondary }
                TextLink { text: Tr.t("accountCancellationNotice", Tr.revision); font: Style.s12w400; action: () => page.logic.openCancellationNotice() }
            }
        }
        RoundedCornersButton {
            objectName: "deleteButton"
            Layout.fillWidth: true
            Layout.margins: 15
            color: Colors.dangerLight
            text: Tr.t("deleteAccount", Tr.revision)
            onTap: () => page.logic.runDeleteAccount()
        }
    }
}
