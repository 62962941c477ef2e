import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Devices

// "/loginLimited": every device slot is taken; tick devices to sign out, then sign in again.
MyScaffold {
    id: page
    objectName: "loginLimitedPage"
    required property LoginLimitedLogic logic

    appBar: MyAppbar { title: Tr.t("loginLimited", Tr.revision) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        SvgWidget { name: "loginLimitedBgTop"; Layout.alignment: Qt.AlignHCenter }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 15
            Layout.rightMargin: 15
            wrapMode: Text.Wrap
            text: Tr.t("loginLimitedTips", Tr.revision)
            font: Style.s14w400
            color: Colors.text
        }
        BaseContainer {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ListView {
                objectName: "limitList"
                anchors.fill: parent
                clip: true
                model: page.logic ? page.logic.deviceList : []
                delegate: Item {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    height: 60
                    Column {
                        anchors.left: parent.left
                        anchors.right: box.left
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text { width: parent.width; text: modelData.name; elide: Text.ElideRight; font: Style.s15w600; color: Colors.text }
                        Text { text: modelData.loggedTime; font: Style.s12w400; color: Colors.secondary }
                    }
                    TickBox {
                        id: box
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        checked: modelData.isCheck
                        onToggled: page.logic.setChecked(index, !modelData.isCheck)
                    }
                }
            }
        }
        RoundedCornersButton {
            objectName: "removeButton"
            Layout.fillWidth: true
            Layout.leftMargin: 15
            Layout.rightMargin: 15
            text: Tr.t("removeDevice", Tr.revision)
            onTap: page.logic && page.logic.canRemove ? () => page.logic.runRemoveDevices() : null
        }
        TextLink {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 15
            text: Tr.t("cancel", Tr.revision)
            font.underline: true
            color: Colors.secondary
            action: () => page.logic.cancel()
        }
    }
}
