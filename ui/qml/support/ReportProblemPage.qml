import QtQuick
import QtQuick.Controls
import AppCore.Components
import AppCore.Support

// The new-ticket form: text, up to 4 screenshots, and the logs zip sent with them.
MyScaffold {
    id: page
    objectName: "reportProblemPage"

    required property ReportProblemLogic logic

    function submit() {
        if (page.logic) page.logic.runSubmit(input.text, input.selectedImages)
    }

    appBar: MyAppbar {
        title: Tr.t("addReport", Tr.revision)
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
                hint: Tr.t("pleaseInput", Tr.revision)
                onSubmit: page.submit
            }
            RoundedCornersButton {
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width - 30
                height: 40
                text: Tr.t("submit", Tr.revision)
                onTap: page.submit
            }
        }
    }
}
