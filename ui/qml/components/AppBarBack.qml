import QtQuick
import AppCore.Components

// The back arrow: the whole area takes taps; without onBackClick it asks for the previous page.
Item {
    id: root

    property color backIconColor: Colors.text
    property var onBackClick: null

    implicitWidth: 44
    implicitHeight: 44

    SvgWidget {
        anchors.centerIn: parent
        name: "commonRightArrow"
        tint: root.backIconColor
        // The right arrow turned: it points back, to the left, or to the right when mirrored.
        turn: !Tr.rtl
    }
    CustomInkWell {
        objectName: "backArea"
        anchors.fill: parent
        action: function () {
            if (root.onBackClick)
                root.onBackClick()
            else
                Kit.back()
        }
    }
}
