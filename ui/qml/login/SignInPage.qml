import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Runtime
import AppCore.Login

// "/signIn": e-mail and password, the remembered account, links to sign-up and the reset.
MyScaffold {
    id: page
    objectName: "signInPage"
    required property SignInLogic logic

    appBar: MyAppbar { title: Tr.t("signIn", Tr.revision) }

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
                    objectName: "emailField"
                    Layout.fillWidth: true
                    leadingIcon: "emailIcon"
                    hint: Tr.t("yourEmailAddress", Tr.revision)
                    text: page.logic ? page.logic.email : ""
                    onChanged: (value) => page.logic.email = value
                }
                InputWidget {
                    submitButton: submit
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    leadingIcon: "passwordIcon"
                    hint: Tr.t("password", Tr.revision)
                    hideText: page.logic ? page.logic.isPwd : true
                    eyeButton: true
                    clearButton: true
                    text: page.logic ? page.logic.password : ""
                    onChanged: (value) => page.logic.password = value
                    onEyeTapped: page.logic.isPwd = !page.logic.isPwd
                }
                RowLayout {
                    Layout.fillWidth: true
                    TickBox {
                        objectName: "rememberBox"
                        checked: page.logic ? !page.logic.isNoRemember : true
                        onToggled: page.logic.isNoRemember = !page.logic.isNoRemember
                    }
                    TextLink {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: Tr.t("rememberMeOnThisDevice", Tr.revision)
                        color: Colors.text
                        action: () => page.logic.isNoRemember = !page.logic.isNoRemember
                    }
                    TextLink {
                        Layout.maximumWidth: parent.width / 2
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignRight
                        text: Tr.t("forgotPassword", Tr.revision) + "?"
                        action: () => AppRouter.toNamed("/forgetPassword")
                    }
                }
                RoundedCornersButton {
                    id: submit
                    objectName: "signInButton"
                    Layout.fillWidth: true
                    text: Tr.t("signIn", Tr.revision)
                    onTap: () => page.logic.runSignIn()
                }
                TextLink {
                    Layout.alignment: Qt.AlignHCenter
                    text: Tr.t("noAccount", Tr.revision)
                    action: () => AppRouter.toNamed("/signUp")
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
