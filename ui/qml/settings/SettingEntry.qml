import QtQuick
import QtQuick.Layouts
import AppCore.Components

// One entry of the settings group: picture, text, the end view, the arrow; the whole row taps.
Item {
    id: entry

    property string picture
    property string textKey
    // The red unread marker at the end; it takes no space when hidden.
    property bool hasMarker: false
    property bool markerVisible: false
    signal tapped()

    implicitHeight: row.implicitHeight + 20

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 0

        SvgWidget {
            name: entry.picture
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            Layout.leftMargin: 24
            Layout.rightMargin: 10
            text: Tr.t(entry.textKey, Tr.revision)
            font: Style.s15w400
            color: Style.s15w400Color
        }
        Item {
            Layout.fillWidth: true
        }
        Rectangle {
            objectName: entry.objectName + "Marker"
            Layout.alignment: Qt.AlignVCenter
            width: 12
            height: 12
            radius: 6
            color: Colors.badge
            visible: entry.hasMarker && entry.markerVisible
        }
        Text {
            visible: !entry.hasMarker
            text: ""
            font.pixelSize: 12
            color: Colors.secondary
        }
        SvgWidget {
            name: "commonRightArrow"
            Layout.alignment: Qt.AlignVCenter
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: entry.tapped()
    }
}
