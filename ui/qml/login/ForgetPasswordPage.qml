import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Login

// "/forgetPassword": e-mail, code, new password, one step at a time.
MyScaffold {
    id: page
    objectName: "forgetPasswordPage"
    required property ForgetPasswordLogic logic
    readonly property string step: logic ? logic.curState : "input_email"

    appBar: MyAppbar { title: Tr.t("forgotPassword", Tr.revision) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SvgWidget { name: "forgetPasswordBg"; size: 150; Layout.alignment: Qt.AlignHCenter }
        BaseContainer {
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 16
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    visible: text.length > 0
                    text: page.logic ? page.logic.tips : ""
                    font: Style.s14w400
                    color: Colors.text
                }
                InputWidget {
                    submitButton: submit
                    Layout.fillWidth: true
                    visible: page.step === "input_email"
                    label: Tr.t("email", Tr.revision)
                    text: page.logic ? page.logic.email : ""
                    onChanged: (value) => page.logic.email = value
                }
                InputWidget {
                    submitButton: submit
                    Layout.fillWidth: true
                    visible: page.step === "input_code"
                    label: Tr.t("verifyCode", Tr.revision)
                    hint: Tr.t("verifyCodeHint", Tr.revision)
                    digits: true
                    onChanged: (value) => page.logic.code = value
                }
                InputWidget {
                    submitButton: submit
                    Layout.fillWidth: true
                    visible: page.step === "input_password"
                    label: Tr.t("newPassword", Tr.revision)
                    showLabel: true
                    hint: Tr.t("passwordHint", Tr.revision)
                    hideText: page.logic ? page.logic.newPwdIsPwd : true
                    eyeButton: true
                    onChanged: (value) => page.logic.newPwd = value
                    onEyeTapped: page.logic.newPwdIsPwd = !page.logic.newPwdIsPwd
                }
                Text {
                    Layout.fillWidth: true
                    visible: page.step === "input_password"
                    text: page.logic ? page.logic.errorMsg : ""
                    color: Colors.danger
                    font: Style.s12w400
                }
                RoundedCornersButton {
                    id: submit
                    objectName: "confirmButton"
                    Layout.fillWidth: true
                    text: page.logic ? page.logic.btnStr : ""
                    onTap: page.logic && page.logic.confirmBtnEnable ? () => page.logic.runConfirm()
                                                                     : null
                }
                TextLink {
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.step === "input_code"
                    text: Tr.t("sendAgain2", Tr.revision)
                    font.underline: true
                    action: () => page.logic.runSendAgain()
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
