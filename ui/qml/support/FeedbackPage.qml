import QtQuick
import QtQuick.Controls
import AppCore.Components
import AppCore.Support

// The feedback form (reached by no screen): text and reply address, sent with the logs.
MyScaffold {
    id: page
    objectName: "feedbackPage"

    required property FeedbackLogic logic

    appBar: MyAppbar {
        title: Tr.t("feedback", Tr.revision)
    }

    Flickable {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: emailUs.top
        contentHeight: body.height
        clip: true
        Column {
            id: body
            width: parent.width
            spacing: 10
            BaseContainer {
                width: parent.width
                fixedHeight: 250
                TextArea {
                    anchors.fill: parent
                    wrapMode: TextEdit.Wrap
                    font: Style.s14w400
                    placeholderText: Tr.t("feedBackContentHint", Tr.revision)
                    placeholderTextColor: Colors.disabled
                    text: page.logic ? page.logic.content : ""
                    onTextChanged: if (page.logic) page.logic.content = text
                    background: null
                }
            }
            Text {
                x: 15
                text: Tr.t("email", Tr.revision)
                font: Style.s14w400
                color: Colors.text
            }
            BaseContainer {
                width: parent.width
                fixedHeight: 52
                TextField {
                    anchors.fill: parent
                    font: Style.s14w400
                    placeholderText: Tr.t("feedBackEmailHint", Tr.revision)
                    text: page.logic ? page.logic.email : ""
                    onTextChanged: if (page.logic) page.logic.email = text
                    background: null
                }
            }
            RoundedCornersButton {
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width - 30
                height: 40
                text: Tr.t("submit", Tr.revision)
                onTap: function() { if (page.logic) page.logic.runSubmit() }
            }
        }
    }
    Text {
        id: emailUs
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        anchors.horizontalCenter: parent.horizontalCenter
        text: page.logic ? page.logic.emailUsLine : ""
        font: Style.s12w400
        color: Colors.text
        TapHandler { onTapped: if (page.logic) page.logic.copyEmail() }
    }
}
