import QtQuick

// A 22-point tab glyph of the icon font "MyIcons"; drawn as a plain figure while the font is
// not installed.
Item {
    id: icon
    property string glyph
    property string kind
    property color color
    width: 22
    height: 22

    readonly property bool fontPresent: Qt.fontFamilies().indexOf("MyIcons") >= 0

    Text {
        anchors.centerIn: parent
        visible: icon.fontPresent
        text: icon.glyph
        font.family: "MyIcons"
        font.pixelSize: 22
        color: icon.color
    }

    Canvas {
        id: figure
        anchors.fill: parent
        visible: !icon.fontPresent
        onPaint: {
            var ctx = getContext("2d");
            ctx.reset();
            ctx.fillStyle = icon.color;
            ctx.strokeStyle = icon.color;
            ctx.lineWidth = 2;
            if (icon.kind === "home") {
                ctx.beginPath();
                ctx.moveTo(11, 2); ctx.lineTo(21, 11); ctx.lineTo(18, 11); ctx.lineTo(18, 20);
                ctx.lineTo(13, 20); ctx.lineTo(13, 14); ctx.lineTo(9, 14); ctx.lineTo(9, 20);
                ctx.lineTo(4, 20); ctx.lineTo(4, 11); ctx.lineTo(1, 11);
                ctx.closePath();
                ctx.fill();
            } else {
                ctx.beginPath();
                ctx.arc(11, 11, 7, 0, 2 * Math.PI);
                ctx.stroke();
                ctx.beginPath();
                ctx.arc(11, 11, 2.5, 0, 2 * Math.PI);
                ctx.fill();
                for (var i = 0; i < 8; ++i) {
                    var a = i * Math.PI / 4;
                    ctx.fillRect(11 + Math.cos(a) * 9 - 1.5, 11 + Math.sin(a) * 9 - 1.5, 3, 3);
                }
            }
        }
    }
    onColorChanged: figure.requestPaint()
}
