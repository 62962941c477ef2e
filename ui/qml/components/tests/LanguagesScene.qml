import QtQuick
import AppCore.Components

Window {
    id: scene
    width: 375
    height: 667
    visible: true
    color: Colors.background
    LayoutMirroring.enabled: Tr.rtl
    LayoutMirroring.childrenInherit: true

    required property LanguagesLogic logic

    LanguagesPage {
        anchors.fill: parent
        logic: scene.logic
    }
    DialogHost {}
}
