import QtQuick
import QtQuick.Controls.Basic
import AppCore.Components
import AppCore.Views

// A picture from a URL through the network picture cache: a small spinner while it loads, the
// error picture when it failed (or there is no URL), else the picture stretched to `size`.
Item {
    id: root

    property string url
    // Width and height; 0 or less is the picture's own size.
    property real size: -1
    readonly property int status: url === "" ? Image.Error : picture.status

    implicitWidth: size > 0 ? size : (picture.status === Image.Ready ? picture.implicitWidth : 20)
    implicitHeight: size > 0 ? size : (picture.status === Image.Ready ? picture.implicitHeight : 20)

    NetworkImageSource {
        id: address
        url: root.url
    }
    Image {
        id: picture
        objectName: "cachedPicture"
        anchors.fill: parent
        asynchronous: true
        fillMode: Image.Stretch
        smooth: true
        sourceSize: root.size > 0 ? Qt.size(root.size, root.size) : Qt.size(-1, -1)
        source: address.source
        visible: status === Image.Ready
    }
    BusyIndicator {
        objectName: "cachedSpinner"
        anchors.centerIn: parent
        width: 20
        height: 20
        padding: 0
        running: root.status === Image.Loading
        visible: running
    }
    SvgWidget {
        objectName: "cachedError"
        anchors.centerIn: parent
        name: "iconImgError"
        visible: root.status === Image.Error
    }
}
