import QtQuick
import AppCore.Components
import AppCore.Home

// The 200 by 200 connect button the model's state chooses: the ring, the centre picture and the
// label. Taps count only inside its circle, and only where the model has an action.
Item {
    id: button

    required property HomeModel model

    objectName: "connectButton"
    width: 200
    height: 200

    ConnectRing {
        anchors.centerIn: parent
        topColor: button.model.ringTop
        bottomColor: button.model.ringBottom
    }
    Loader {
        objectName: "connectCentre"
        anchors.centerIn: parent
        sourceComponent: button.model.buttonKind === "unConnect" ? shaking
                       : button.model.buttonKind === "connecting" ? still : power
    }
    Component {
        id: shaking
        ShakingTextWidget {}
    }
    Component {
        id: still
        SvgWidget { name: "homeConnectPowerUnConnect" }
    }
    Component {
        id: power
        SvgWidget {
            name: "homeConnectPower"
            tint: button.model.labelColor
        }
    }
    Text {
        objectName: "connectLabel"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: button.model.labelBottom
        text: Tr.t(button.model.labelKey, Tr.revision)
        font.pixelSize: button.model.labelPixelSize
        font.weight: 700
        color: button.model.labelColor
    }
    MouseArea {
        objectName: "connectTapArea"
        anchors.fill: parent
        enabled: button.model.tappable
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        containmentMask: CircleMask { diameter: button.width }
        onClicked: button.model.tapButton()
    }
}
