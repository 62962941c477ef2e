import QtQuick
import AppCore.Components
import AppCore.Location

// The location page in a window of the application's size, its logic given by the test.
Window {
    id: scene
    width: 375
    height: 667
    visible: true
    required property LocationListLogic logic

    LocationListPage {
        anchors.fill: parent
        logic: scene.logic
    }
}
