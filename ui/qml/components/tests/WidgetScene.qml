import QtQuick
import AppCore.Components

// The overlay inside a QQuickWidget, as the host's main window holds the root.
Item {
    width: 375
    height: 667
    DialogHost {}
}
