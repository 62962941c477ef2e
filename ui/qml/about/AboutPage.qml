import QtQuick
import AppCore.Components
import AppCore.Support
import AppCore.About

// The About page: logo (whose quick taps lead to the log viewer), version, policy links and
// the update check.
MyScaffold {
    id: page
    objectName: "aboutPage"

    required property AboutLogic logic

    appBar: MyAppbar {
        title: Tr.t("about", Tr.revision)
    }

    Column {
        anchors.fill: parent
        anchors.topMargin: 40
        spacing: 12

        SvgWidget {
            objectName: "aboutLogo"
            name: "commonLogoW60"
            anchors.horizontalCenter: parent.horizontalCenter
            TapHandler {
                onTapped: if (page.logic) page.logic.tapLogo()
            }
        }
        Text {
            objectName: "versionLine"
            anchors.horizontalCenter: parent.horizontalCenter
            text: Tr.tf("version", [page.logic ? page.logic.version : ""], Tr.revision)
            font: Style.s14w400
            color: Colors.text
        }
        BaseContainer {
            width: parent.width
            paddingTop: 0
            paddingBottom: 0
            Column {
                width: parent.width
                Repeater {
                    model: [
                        { key: "privacyPolicy", action: function() { page.logic.showPrivacyPolicy() } },
                        { key: "termsService", action: function() { page.logic.showTermsService() } }
                    ]
                    delegate: Item {
                        required property var modelData
                        required property int index
                        width: parent.width
                        height: 52
                        Rectangle {
                            visible: index > 0
                            width: parent.width
                            height: 1
                            color: Colors.light
                        }
                        Text {
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            text: Tr.t(modelData.key, Tr.revision)
                            font: Style.s15w400
                            color: Colors.text
                        }
                        SvgWidget {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            name: "commonRightArrow"
                        }
                        TapHandler {
                            onTapped: if (page.logic) modelData.action()
                        }
                    }
                }
            }
        }
        RoundedCornersButton {
            objectName: "checkUpdateButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 30
            height: 40
            text: Tr.t("checkUpdate", Tr.revision)
            onTap: function() { if (page.logic) page.logic.clickUpdate() }
        }
    }

}
