import QtQuick
import QtQuick.Window
import AppCore.Components
import AppCore.Views
import AppCore.Home

// The home tab as the main page shows it, with the dialog overlay, and the shared views.
Window {
    id: window
    width: 375
    height: 667
    visible: true
    color: Colors.white

    property int tab: 0
    property PickedImages picked: PickedImages {}

    Item {
        anchors.fill: parent
        LayoutMirroring.enabled: Tr.rtl
        LayoutMirroring.childrenInherit: true

        HomeWidget {
            objectName: "home"
            anchors.fill: parent
            visible: window.tab === 0
        }
        Rectangle {
            anchors.fill: parent
            visible: window.tab === 2
            color: Colors.white
            Column {
                x: 20
                y: 40
                width: parent.width - 40
                spacing: 20
                NineImageView {
                    objectName: "nine"
                    width: parent.width
                    images: window.picked
                }
                Row {
                    spacing: 20
                    CachedImageView {
                        objectName: "failingPicture"
                        size: 40
                        url: window.failingUrl
                    }
                    CachedImageView {
                        objectName: "noPicture"
                        size: 40
                        url: ""
                    }
                }
                UserInfoView {
                    objectName: "bareRow"
                    width: parent.width
                }
            }
        }
        DialogHost {}
    }
    property string failingUrl: ""
}
