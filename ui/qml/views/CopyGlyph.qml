import QtQuick
import AppCore.Components

// Two overlapping sheets: the copy glyph of the account row.
Canvas {
    id: glyph
    property color color: Colors.text
    width: 12
    height: 12
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.strokeStyle = glyph.color
        ctx.lineWidth = 1.2
        const s = width
        ctx.strokeRect(s * 0.32, s * 0.05, s * 0.62, s * 0.62)
        ctx.beginPath()
        ctx.moveTo(s * 0.2, s * 0.3)
        ctx.lineTo(s * 0.06, s * 0.3)
        ctx.lineTo(s * 0.06, s * 0.94)
        ctx.lineTo(s * 0.68, s * 0.94)
        ctx.lineTo(s * 0.68, s * 0.8)
        ctx.stroke()
    }
}
