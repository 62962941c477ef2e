import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Runtime
import AppCore.Login

// "/signUp": e-mail, the mailed code with its countdown, the new password.
MyScaffold {
    id: page
    objectName: "signUpPage"
    resizeToAvoidBottomInset: true
    required property SignUpLogic logic

    appBar: MyAppbar { title: Tr.t("signUp", Tr.revision) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        BaseContainer {
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 16
                SvgWidget { name: "homeIconLogo"; size: 20; Layout.alignment: Qt.AlignHCenter }
                InputWidget {
                    submitButton: submit
                    Layout.fillWidth: true
                    leadingIcon: "emailIcon"
                    hint: Tr.t("yourEmailAddress", Tr.revision)
                    onChanged: (value) => page.logic.email = value
                }
                RoundedCornersButton {
                    objectName: "sendCodeButton"
                    Layout.fillWidth: true
                    text: page.logic && page.logic.isCountdown ? page.logic.countdownSeconds + "s"
                                                               : Tr.t("sendEmail", Tr.revision)
                    onTap: page.logic && page.logic.sendButtonEnable ? () => page.logic.runSendCode()
                                                                     : null
                }
                InputWidget {
                    submitButton: submit
                    Layout.fillWidth: true
                    leadingIcon: "verificationCodeIcon"
                    label: Tr.t("verifyCode", Tr.revision)
                    hint: Tr.t("verifyCodeHint", Tr.revision)
                    digits: true
                    onChanged: (value) => page.logic.verifyCode = value
                }
                InputWidget {
                    submitButton: submit
                    Layout.fillWidth: true
                    leadingIcon: "passwordIcon"
                    hint: Tr.t("passwordHint", Tr.revision)
                    hideText: page.logic ? page.logic.isPwd : true
                    eyeButton: true
                    onChanged: (value) => page.logic.password = value
                    onEyeTapped: page.logic.isPwd = !page.logic.isPwd
                }
                RoundedCornersButton {
                    id: submit
                    Layout.fillWidth: true
                    text: Tr.t("signUp", Tr.revision)
                    onTap: () => page.logic.runSignUp()
                }
                TextLink {
                    Layout.alignment: Qt.AlignHCenter
                    text: Tr.t("haveAccount", Tr.revision)
                    action: () => AppRouter.back()
                }
            }
        }
        Item { Layout.fillHeight: true }
        AgreePrivacyWidget {
            Layout.fillWidth: true
            Layout.margins: 15
            onTerms: () => AccountLinks.openTerms()
            onPrivacy: () => AccountLinks.openPrivacy()
        }
    }
}
