import QtQuick
import AppCore.Components
import AppCore.Views

// The notice that the service is not available in the user's country; its button ends the
// application, and nothing else closes it.
WhiteDecoration {
    id: root
    objectName: "notAvailableUseView"

    radius: 10
    implicitHeight: column.implicitHeight + 40

    NoticeActions {
        id: actions
    }

    Column {
        id: column
        x: 20
        y: 20
        width: root.width - 40
        spacing: 20

        SvgWidget {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "signInNoAvailableBg"
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Tr.t("duePolicy", Tr.revision)
            font: Style.s14w400
            color: Colors.text
        }
        RoundedCornersButton {
            objectName: "noticeConfirm"
            width: parent.width
            text: Tr.t("confirm", Tr.revision)
            onTap: function () { actions.closeApp() }
        }
    }
}
