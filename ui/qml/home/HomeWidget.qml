import QtQuick
import QtQuick.Layouts
import AppCore.Components
import AppCore.Home

// The home tab: the logo, the exit location, the connect button with the state line, and the
// hint to the e-mail sign-in while a web sign-in waits.
Rectangle {
    id: root
    objectName: "homeWidget"

    // The window's top safe-area inset.
    property real paddingTop: 0
    readonly property HomeModel model: homeModel

    color: Colors.white

    HomeModel {
        id: homeModel
    }
    // After the tab's first frame.
    Component.onCompleted: Qt.callLater(homeModel.ready)

    ColumnLayout {
        anchors.fill: parent
        anchors.bottomMargin: 40
        spacing: 0

        SvgWidget {
            objectName: "homeLogo"
            Layout.topMargin: root.paddingTop + 30
            Layout.leftMargin: 15
            Layout.rightMargin: 15
            Layout.alignment: Qt.AlignHCenter
            name: "homeIconLogo"
        }

        CustomInkWell {
            objectName: "locationTile"
            Layout.topMargin: 20
            Layout.alignment: Qt.AlignHCenter
            action: function () { homeModel.clickLocation() }

            Row {
                spacing: 0
                SvgWidget {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "smartIcon"
                    size: 18
                    width: 18
                    height: 18
                    visible: homeModel.smartMode
                }
                LocationIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !homeModel.smartMode
                    url: homeModel.iconUrl
                    size: 20
                    outlined: homeModel.iconOutlined
                }
                Item {
                    width: 5
                    height: 1
                }
                Text {
                    objectName: "locationText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: homeModel.smartMode ? Tr.t("smartMode", Tr.revision) : homeModel.country
                    font.pixelSize: 14
                    font.weight: 400
                    color: Colors.text
                }
                SvgWidget {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "commonRightArrow"
                    size: 20
                }
            }
        }

        Item {
            id: buttonArea
            Layout.fillWidth: true
            Layout.fillHeight: true

            Column {
                anchors.centerIn: parent
                spacing: 15

                ConnectButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    model: homeModel
                }
                Text {
                    objectName: "stateLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Tr.t(homeModel.stateLineKey, Tr.revision)
                    // A problem's line is longer than a state's: it wraps inside the tab.
                    width: Math.min(implicitWidth, buttonArea.width - 48)
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 16
                    font.weight: 400
                    color: Colors.disabled
                }
                // Hidden, it keeps its space so that nothing above it moves.
                Text {
                    objectName: "signInHint"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Tr.t("signBlocked", Tr.revision)
                    font.pixelSize: 12
                    font.weight: 400
                    color: Colors.primary
                    opacity: homeModel.hintVisible ? 1 : 0
                    MouseArea {
                        anchors.fill: parent
                        enabled: homeModel.hintVisible
                        onClicked: homeModel.clickHint()
                    }
                }
            }
        }
    }
}
