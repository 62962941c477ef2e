import QtQuick
import AppCore.Components

// The notice that the service is not available in the user's country: its button closes the
// application, the only way on.
Rectangle {
    id: root

    implicitHeight: column.implicitHeight
    radius: 10
    color: "#ffffff"

    Column {
        id: column
        width: parent.width
        topPadding: 24
        bottomPadding: 20
        spacing: 16

        SvgWidget {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "signInNoAvailableBg"
        }
        Text {
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Tr.t("duePolicy", Tr.revision)
            font: Style.s14w400
            color: Colors.text
        }
        RoundedCornersButton {
            objectName: "notAvailableConfirm"
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            text: Tr.t("confirm", Tr.revision)
            onTap: function () { Kit.closeApp() }
        }
    }
}
