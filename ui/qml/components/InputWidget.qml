import QtQuick
import QtQuick.Controls.Basic
import AppCore.Components

// The labelled one-line field: leading icon, the text, a clear button while it holds text, the
// eye. The page keeps the hidden flag: a tap on the eye only tells it (eyeTapped).
Column {
    id: root

    property string label
    property bool showLabel: false
    property string leadingIcon: ""
    property string hint
    property bool hideText: false
    property bool eyeButton: false
    property bool clearButton: false
    property bool digits: false
    property alias text: field.text
    readonly property alias field: field
    // The form's button that Enter presses, as a tap on it would.
    property Item submitButton: null

    signal changed(string text)
    signal eyeTapped()

    spacing: 6

    Text {
        visible: root.showLabel
        text: root.label
        font: Style.s14w500
        color: Style.s14w500Color
    }
    Rectangle {
        width: root.width
        height: 40
        radius: 4
        color: "transparent"
        border.width: 1
        border.color: Colors.light

        Row {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            spacing: 8

            SvgWidget {
                id: icon
                anchors.verticalCenter: parent.verticalCenter
                visible: root.leadingIcon !== ""
                name: root.leadingIcon
            }
            TextField {
                id: field
                objectName: "inputField"
                anchors.verticalCenter: parent.verticalCenter
                width: row.width - (icon.visible ? icon.width + row.spacing : 0)
                       - (clear.visible ? clear.width + row.spacing : 0)
                       - (eye.visible ? eye.width + row.spacing : 0)
                height: 38
                leftPadding: 0
                rightPadding: 0
                background: null
                font: Style.s14w400
                color: Colors.text
                echoMode: root.hideText ? TextInput.Password : TextInput.Normal
                passwordCharacter: "•"
                selectByMouse: true
                inputMethodHints: (root.digits ? Qt.ImhDigitsOnly : Qt.ImhNone)
                                  | (root.hideText ? Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText : 0)
                onTextEdited: root.changed(text)
                onAccepted: if (root.submitButton) root.submitButton.tap()

                // The hint is smaller than the text, which the control's own placeholder is not.
                Text {
                    objectName: "hintText"
                    anchors.fill: parent
                    verticalAlignment: Text.AlignVCenter
                    visible: field.text.length === 0 && field.preeditText.length === 0
                    text: root.hint
                    font: Style.s12w400
                    color: Colors.disabled
                    elide: Text.ElideRight
                }
            }
            CustomInkWell {
                id: clear
                objectName: "clearButton"
                anchors.verticalCenter: parent.verticalCenter
                width: 15
                height: 15
                visible: root.clearButton && field.text.length > 0
                // Setting the text is no edit: `changed` is not called for it.
                action: function () { field.text = "" }
                Text {
                    anchors.centerIn: parent
                    text: "✕"
                    font.pixelSize: 13
                    color: Colors.text
                }
            }
            CustomInkWell {
                id: eye
                objectName: "eyeButton"
                anchors.verticalCenter: parent.verticalCenter
                width: 15
                height: 15
                visible: root.eyeButton
                action: function () { root.eyeTapped() }
                SvgWidget {
                    objectName: "eyePicture"
                    anchors.centerIn: parent
                    name: root.hideText ? "commonEyeOffLine" : "commonEyeLine"
                }
            }
        }
    }
}
