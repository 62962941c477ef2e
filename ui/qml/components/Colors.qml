pragma Singleton
import QtQuick

// Every colour the screens draw with, named once.
QtObject {
    readonly property color text: "#4d4d4d"
    readonly property color secondary: "#888888"
    readonly property color hint: "#999999"
    readonly property color background: "#f1f1f1"
    readonly property color primary: "#1aad19"
    readonly property color accent: "#2ba245"
    readonly property color disabled: "#aaaaaa"
    readonly property color light: "#e4e4e4"
    readonly property color separator: "#e5e5e5"
    readonly property color divider: "#eeeeee"
    readonly property color outline: "#c8c8c8"
    readonly property color orange: "#eda151"
    readonly property color white: "#ffffff"
    readonly property color black: "#000000"
    // The other side's lines in a conversation.
    readonly property color ink: "#1d1c21"
    readonly property color danger: "#e53935"
    readonly property color dangerLight: "#f28b82"
    // The unread marker.
    readonly property color badge: "#f04141"
    readonly property color flagBackground: "#dde6dd"
    readonly property color heart: "#e5484d"
    readonly property color heartIdle: "#b0b0b0"
    // Shades laid over the page.
    readonly property color dialogMask: "#66000000"
    readonly property color toastBackground: "#bf000000"
    readonly property color pictureShade: "#80000000"
    readonly property color viewerBackground: "#e6000000"
}
