import QtQuick
import AppCore.Components

// "By clicking Sign in or Sign up, you agree to our Terms of Service and Privacy Policy".
Flow {
    id: root
    property var onTerms: null
    property var onPrivacy: null
    spacing: 0
    // A piece longer than the line wraps inside it, in every language.
    Text {
        width: Math.min(implicitWidth, root.width)
        wrapMode: Text.Wrap
        text: Tr.t("readAgree", Tr.revision)
        font: Style.s12w400
        color: Colors.secondary
    }
    TextLink {
        width: Math.min(implicitWidth, root.width)
        wrapMode: Text.Wrap
        text: Tr.t("termsService", Tr.revision)
        font: Style.s12w400
        action: root.onTerms
    }
    Text {
        width: Math.min(implicitWidth, root.width)
        wrapMode: Text.Wrap
        text: " " + Tr.t("and", Tr.revision) + " "
        font: Style.s12w400
        color: Colors.secondary
    }
    TextLink {
        width: Math.min(implicitWidth, root.width)
        wrapMode: Text.Wrap
        text: Tr.t("privacyPolicy", Tr.revision)
        font: Style.s12w400
        action: root.onPrivacy
    }
}
