import QtQuick
import AppCore.Components
import AppCore.Support

// The reply form (reached by no screen): a text and up to 4 pictures for one ticket.
MyScaffold {
    id: page
    objectName: "replyProblemPage"

    required property ReplyProblemLogic logic

    function reply() {
        if (page.logic) page.logic.runReply(input.text, input.selectedImages)
    }

    appBar: MyAppbar {
        title: Tr.t("replyProblem", Tr.revision)
    }

    Flickable {
        anchors.fill: parent
        contentHeight: body.height
        clip: true
        Column {
            id: body
            width: parent.width
            spacing: 10
            ReportInputView {
                id: input
                width: parent.width
                hint: Tr.t("feedBackReplyContentHint", Tr.revision)
                onSubmit: page.reply
            }
            RoundedCornersButton {
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width - 30
                height: 40
                text: Tr.t("submit", Tr.revision)
                onTap: page.reply
            }
        }
    }
}
