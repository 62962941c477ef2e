import QtQuick
import AppCore.Components

// The screen kit's views on one page, with the overlay above them.
Window {
    id: window
    width: 375
    height: 667
    visible: true
    color: Colors.background
    LayoutMirroring.enabled: Tr.rtl
    LayoutMirroring.childrenInherit: true

    property bool passwordHidden: true
    property int taps: 0
    property string edited

    MyScaffold {
        anchors.fill: parent
        appBar: MyAppbar {
            objectName: "longTitleBar"
            title: "A title far too long for the bar of this window, shrunk down to its limit"
            actions: [
                SvgWidget { name: "settingFeedbackIcon" }
            ]
        }

        Column {
            anchors.fill: parent
            spacing: 0

            BaseContainer {
                objectName: "inputCard"
                width: parent.width
                marginBottom: 0
                Column {
                    width: parent.width
                    spacing: 12
                    InputWidget {
                        objectName: "emailInput"
                        width: parent.width
                        leadingIcon: "emailIcon"
                        hint: Tr.t("yourEmailAddress", Tr.revision)
                        clearButton: true
                        onChanged: text => window.edited = text
                    }
                    InputWidget {
                        objectName: "passwordInput"
                        width: parent.width
                        showLabel: true
                        label: Tr.t("password", Tr.revision)
                        leadingIcon: "passwordIcon"
                        hint: Tr.t("passwordHint", Tr.revision)
                        hideText: window.passwordHidden
                        eyeButton: true
                        clearButton: true
                        text: "secret1"
                        onEyeTapped: window.passwordHidden = !window.passwordHidden
                    }
                    InputWidget {
                        objectName: "codeInput"
                        width: parent.width
                        leadingIcon: "verificationCodeIcon"
                        hint: Tr.t("verifyCodeHint", Tr.revision)
                        digits: true
                    }
                }
            }
            BaseContainer {
                width: parent.width
                marginBottom: 0
                Column {
                    width: parent.width
                    spacing: 10
                    RoundedCornersButton {
                        objectName: "enabledButton"
                        width: parent.width
                        text: Tr.t("signIn", Tr.revision)
                        onTap: function () { window.taps += 1 }
                    }
                    RoundedCornersButton {
                        objectName: "disabledButton"
                        width: parent.width
                        text: Tr.t("sendEmail", Tr.revision)
                    }
                    RoundedCornersButton {
                        width: parent.width
                        text: Tr.t("apply", Tr.revision)
                        color: Colors.white
                        borderColor: Colors.accent
                        textColor: Colors.accent
                        iconRight: Component { SvgWidget { name: "commonRightArrow"; size: 16 } }
                        onTap: function () {}
                    }
                }
            }
            BaseContainer {
                width: parent.width
                Row {
                    spacing: 9
                    SvgWidget { name: "settingUserIcon" }
                    SvgWidget { name: "settingLanguagesIcon" }
                    SvgWidget { name: "smartIcon"; size: 22 }
                    SvgWidget { name: "commonEyeLine" }
                    SvgWidget { objectName: "galleryArrow"; name: "commonRightArrow" }
                    SvgWidget { objectName: "galleryLogo"; name: "logoClipOval"; size: 28 }
                    SvgWidget { name: "homeIconLogo"; size: 24 }
                    ShakingTextWidget {}
                }
            }
        }
    }

    DialogHost {}
}
