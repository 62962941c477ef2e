import QtQuick
import AppCore.Components
import AppCore.Location

// The exit-location list: the tip, "My Favorite" (smart mode first) and "All Locations" as
// collapsible sections, and the apply button while the marking differs from what is applied.
MyScaffold {
    id: page

    // Handed over by the router with the route.
    required property LocationListLogic logic

    appBar: MyAppbar {
        title: Tr.t("virtualLocations", Tr.revision)
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 80
        clip: true

        Column {
            id: column
            width: parent.width

            Row {
                id: tip
                x: 15
                width: parent.width - 30
                topPadding: 10
                bottomPadding: 10
                spacing: 6

                Text {
                    text: "ⓘ"
                    color: Colors.hint
                    font.pixelSize: 14
                }
                Text {
                    objectName: "locationTip"
                    width: tip.width - 20
                    wrapMode: Text.WordWrap
                    textFormat: Text.StyledText
                    text: Tr.t("locationListTips", Tr.revision)
                    color: Colors.hint
                    font: Style.s12w400
                }
            }

            Repeater {
                model: 2
                delegate: Column {
                    id: section
                    required property int index
                    readonly property bool open: section.index === 0
                        ? (page.logic ? page.logic.favoriteExpanded : false)
                        : (page.logic ? page.logic.allExpanded : false)
                    readonly property var rows: page.logic
                        ? (section.index === 0 ? page.logic.favoriteOffList : page.logic.allLocations)
                        : []
                    width: column.width

                    Rectangle {
                        objectName: "sectionHeader" + section.index
                        width: parent.width
                        height: 44
                        color: Colors.background
                        Text {
                            anchors.left: parent.left
                            anchors.leftMargin: 15
                            anchors.verticalCenter: parent.verticalCenter
                            text: Tr.t(section.index === 0 ? "myFavorite" : "allLocations", Tr.revision)
                            color: Colors.text
                            font: Style.s15w400
                        }
                        Text {
                            anchors.right: parent.right
                            anchors.rightMargin: 15
                            anchors.verticalCenter: parent.verticalCenter
                            text: "›"
                            rotation: section.open ? 90 : 0
                            color: Colors.text
                            font.pixelSize: 20
                            Behavior on rotation { NumberAnimation { duration: 200 } }
                        }
                        TapHandler {
                            onTapped: page.logic.toggleSection(section.index)
                        }
                    }

                    Column {
                        width: parent.width
                        visible: section.open
                        Repeater {
                            model: section.rows
                            delegate: Rectangle {
                                id: row
                                required property int index
                                required property var modelData
                                readonly property string label: row.modelData.label
                                objectName: "locationRow" + section.index + "_" + row.index
                                width: section.width
                                height: 56
                                color: Colors.white

                                // Anchors, not x: they mirror in a right-to-left language.
                                Rectangle {
                                    visible: row.index > 0
                                    anchors.left: parent.left
                                    anchors.leftMargin: 15
                                    anchors.right: parent.right
                                    height: 1
                                    color: Colors.divider
                                }
                                Item {
                                    id: flag
                                    anchors.left: parent.left
                                    anchors.leftMargin: 15
                                    width: 35
                                    height: 35
                                    anchors.verticalCenter: parent.verticalCenter
                                    SvgWidget {
                                        visible: row.modelData.isSmart
                                        anchors.centerIn: parent
                                        name: "smartIcon"
                                        tint: Colors.primary
                                        size: 35
                                    }
                                    Rectangle {
                                        visible: !row.modelData.isSmart
                                        anchors.fill: parent
                                        radius: 17.5
                                        color: Colors.flagBackground
                                        Text {
                                            anchors.centerIn: parent
                                            text: row.modelData.countryCode
                                            font: Style.s12w700
                                            color: Colors.text
                                        }
                                    }
                                }
                                Text {
                                    anchors.left: flag.right
                                    anchors.leftMargin: 12
                                    anchors.right: mark.left
                                    anchors.rightMargin: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    elide: Text.ElideRight
                                    // Set, so that it mirrors: a Latin name in a right-to-left
                                    // list sits beside its flag as an Arabic one does.
                                    horizontalAlignment: Text.AlignLeft
                                    text: row.modelData.isSmart ? Tr.t("smartMode", Tr.revision)
                                                                : row.modelData.label
                                    color: Colors.text
                                    font: Style.s15w400
                                }
                                Rectangle {
                                    id: mark
                                    anchors.right: heart.left
                                    anchors.rightMargin: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 20
                                    height: 20
                                    radius: 10
                                    color: row.modelData.marked ? Colors.primary : "transparent"
                                    border.color: row.modelData.marked ? Colors.primary : Colors.outline
                                    border.width: 1.5
                                    Text {
                                        anchors.centerIn: parent
                                        visible: row.modelData.marked
                                        text: "✓"
                                        color: Colors.white
                                        font.pixelSize: 13
                                    }
                                }
                                TapHandler {
                                    onTapped: page.logic.tapRow(section.index, row.index)
                                }
                                Text {
                                    id: heart
                                    anchors.right: parent.right
                                    anchors.rightMargin: 15
                                    anchors.verticalCenter: parent.verticalCenter
                                    readonly property bool filled: row.modelData.isSmart
                                                                   || row.modelData.isFavorite
                                    text: filled ? "♥" : "♡"
                                    color: filled ? Colors.heart : Colors.heartIdle
                                    font.pixelSize: 20
                                    TapHandler {
                                        onTapped: page.logic.tapHeart(section.index, row.index)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    RoundedCornersButton {
        objectName: "applyButton"
        visible: page.logic ? page.logic.showApplyButton : false
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 15
        height: 40
        text: Tr.t("apply", Tr.revision)
        onTap: function() { page.logic.tapApply() }
    }
}
