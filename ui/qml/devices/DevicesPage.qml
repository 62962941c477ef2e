import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Devices

// "/devices": this device first, a remove control on the others.
MyScaffold {
    id: page
    objectName: "devicesPage"
    required property DeviceListLogic logic
    readonly property var rows: logic ? logic.deviceList : []

    appBar: MyAppbar { title: Tr.t("devices", Tr.revision) }

    BaseContainer {
        anchors.left: parent.left
        anchors.right: parent.right
        visible: page.rows.length > 0
        ListView {
            objectName: "deviceList"
            width: parent.width
            height: Math.min(contentHeight, page.height - 60)
            clip: true
            model: page.rows
            delegate: Item {
                required property var modelData
                required property int index
                width: ListView.view.width
                height: 60
                Column {
                    anchors.left: parent.left
                    anchors.right: remove.left
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text { width: parent.width; text: modelData.name; elide: Text.ElideRight; font: Style.s15w400; color: Colors.text }
                    Text { text: modelData.loggedTime; font: Style.s12w400; color: Colors.secondary }
                }
                Rectangle {
                    id: remove
                    objectName: "removeIcon"
                    visible: modelData.removable
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    radius: 10
                    color: Colors.danger
                    Rectangle { anchors.centerIn: parent; width: 10; height: 2; color: Colors.white }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: DeviceActions.confirmRemoval(page.logic, modelData)
                    }
                }
                Rectangle { visible: index > 0; width: parent.width; height: 1; color: Colors.divider }
            }
        }
    }
}
