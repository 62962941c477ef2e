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
                    id: content
                    anchors.fill: parent
                    wrapMode: TextEdit.Wrap
                    font: Style.s14w400
                    text: page.logic ? page.logic.content : ""
                    onTextChanged: if (page.logic) page.logic.content = text
                    background: null
                    // The hint is long: the control's own placeholder keeps one line and cuts it.
                    Text {
                        x: content.leftPadding
                        y: content.topPadding
                        width: content.width - content.leftPadding - content.rightPadding
                        visible: content.length === 0 && !content.preeditText
                        text: Tr.t("feedBackContentHint", Tr.revision)
                        wrapMode: Text.Wrap
                        font: content.font
                        color: Colors.disabled
                    }
                }
            }
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 15
                text: Tr.t("email", Tr.revision)
                font: Style.s14w400
                color: Colors.text
            }
            BaseContainer {
                width: parent.width
                // The card itself is the field's 52 points; the text sits in its middle.
                fixedHeight: 52
                marginTop: 0
                marginBottom: 0
                paddingTop: 0
                paddingBottom: 0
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
