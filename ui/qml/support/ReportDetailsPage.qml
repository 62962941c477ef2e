import QtQuick
import QtQuick.Controls
import AppCore.Components
import AppCore.Support

// One ticket as a conversation, newest at the bottom; the send area while the ticket is open.
MyScaffold {
    id: page
    objectName: "reportDetailsPage"
    resizeToAvoidBottomInset: true

    required property ReportDetailsLogic logic
    readonly property real bubbleMax: Math.min(width * 0.72, 440)
    // Explicit x does not mirror by itself.
    readonly property bool rtl: Tr.rtl

    appBar: MyAppbar {
        title: Tr.t("feedback", Tr.revision)
    }

    Rectangle {
        anchors.fill: parent
        color: Colors.background
    }

    ListView {
        id: chat
        objectName: "chatList"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: sendArea.visible ? sendArea.top : parent.bottom
        verticalLayoutDirection: ListView.BottomToTop
        clip: true
        spacing: 6
        model: page.logic ? page.logic.messages : null
        delegate: Column {
            id: item
            required property string messageId
            required property string kind
            required property string text
            required property string uri
            required property bool mine
            required property string header
            required property bool groupEnd
            width: ListView.view.width
            spacing: 6

            Text {
                visible: item.header.length > 0
                anchors.horizontalCenter: parent.horizontalCenter
                text: item.header
                font: Style.s12w400
                color: Colors.secondary
            }
            Item {
                width: parent.width
                height: Math.max(bubble.height, avatar.visible ? avatar.height : 0)
                visible: item.kind !== "custom" || item.messageId === "finish"
                SvgWidget {
                    id: avatar
                    name: "logoClipOval"
                    size: 40
                    x: page.rtl ? parent.width - width - 10 : 10
                    visible: !item.mine && item.groupEnd
                }
                Rectangle {
                    id: bubble
                    readonly property bool isText: item.kind === "text"
                    readonly property bool onRight: item.mine !== page.rtl
                    x: onRight ? parent.width - width - (item.mine ? 10 : 60) : (item.mine ? 10 : 60)
                    width: isText ? Math.min(page.bubbleMax, label.implicitWidth + 24)
                                  : item.kind === "image" ? Math.min(200, page.bubbleMax) + 30
                                                          : finish.width + 24
                    height: isText ? label.implicitHeight + 20
                                   : item.kind === "image" ? picture.height + 30 : finish.height + 24
                    radius: 15
                    color: item.mine && isText ? Colors.primary : Colors.white
                    Text {
                        id: label
                        visible: bubble.isText
                        anchors.fill: parent
                        anchors.margins: 10
                        anchors.leftMargin: 12
                        text: item.text
                        wrapMode: Text.Wrap
                        color: item.mine ? Colors.white : Colors.ink
                        font: Style.s14w400
                    }
                    RetryImage {
                        id: picture
                        objectName: "conversationImage"
                        visible: item.kind === "image"
                        x: 15
                        y: 15
                        width: Math.min(200, page.bubbleMax)
                        height: status === Image.Ready ? width * sourceSize.height / Math.max(1, sourceSize.width) : 100
                        fillMode: Image.PreserveAspectFit
                        address: visible ? item.uri : ""
                        TapHandler { onTapped: { viewer.source = item.uri; viewer.open() } }
                    }
                    Column {
                        id: finish
                        visible: item.messageId === "finish"
                        x: 12
                        y: 12
                        spacing: 8
                        Text {
                            text: Tr.t("isProblemFinish", Tr.revision)
                            font: Style.s14w700
                            color: Colors.black
                        }
                        Rectangle {
                            width: solved.implicitWidth + 16
                            height: solved.implicitHeight + 8
                            radius: 5
                            color: Colors.primary
                            Text {
                                id: solved
                                anchors.centerIn: parent
                                text: Tr.t("problemFinished", Tr.revision)
                                color: Colors.white
                                font: Style.s12w400
                            }
                            TapHandler { onTapped: page.logic.clickFinish() }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        id: sendArea
        objectName: "sendArea"
        visible: page.logic ? !page.logic.isClose : false
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: visible ? content.height + 20 : 0
        color: Colors.white
        Column {
            id: content
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 8
            ImageGrid {
                anchors.left: parent.left  // mirrors, as the column's children do not
                images: page.logic ? page.logic.pickedImages : []
                onAdd: {
                    const room = 4 - (page.logic ? page.logic.pickedImages.length : 4)
                    for (const file of Kit.pickImages(room)) page.logic.addImage(file)
                }
                onRemove: function(index) { page.logic.removeImage(index) }
            }
            Rectangle { width: parent.width; height: 1; color: Colors.light }
            Row {
                width: parent.width
                spacing: 30
                TextArea {
                    id: replyArea
                    width: parent.width - sendIcon.width - 30
                    height: 120
                    wrapMode: TextEdit.Wrap
                    placeholderText: Tr.t("pleaseInput", Tr.revision)
                    background: null
                    text: page.logic ? page.logic.replyText : ""
                    onTextChanged: if (page.logic && page.logic.replyText !== text) page.logic.replyText = text
                    Keys.onReturnPressed: function(event) {
                        if (event.modifiers & Qt.ControlModifier) page.logic.runClickSend()
                        else event.accepted = false
                    }
                }
                Text {
                    id: sendIcon
                    objectName: "sendIcon"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "➤"
                    font.pixelSize: 26
                    color: page.logic && page.logic.sendAllowed ? Colors.primary : Colors.disabled
                    TapHandler { onTapped: page.logic.runClickSend() }
                }
            }
        }
    }


    Popup {
        id: viewer
        objectName: "imageViewer"
        property alias source: full.address
        // The page, not Overlay.overlay: the page is made before it is in a window, so the
        // overlay binding stays empty and the viewer opens with no size.
        parent: page
        x: 0
        y: 0
        width: page.width
        height: page.height
        padding: 0
        modal: true
        background: Rectangle { color: Colors.black }
        RetryImage {
            id: full
            objectName: "viewerImage"
            anchors.fill: parent
            fillMode: Image.PreserveAspectFit
        }
        TapHandler { onTapped: viewer.close() }
    }
}
