pragma Singleton
import QtQuick

// The colours that recur in the shared components.
QtObject {
    readonly property color text: "#4d4d4d"
    readonly property color secondary: "#888888"
    readonly property color background: "#f1f1f1"
    readonly property color primary: "#1aad19"
    readonly property color accent: "#2ba245"
    readonly property color disabled: "#aaaaaa"
    readonly property color light: "#e4e4e4"
    readonly property color orange: "#eda151"
    readonly property color white: "#ffffff"
}
