import QtQuick

// A network picture that tries a failed load again, 3 times, 100 ms apart.
Image {
    id: image
    property url address
    property int retries: 0
    source: address
    asynchronous: true
    cache: true
    onAddressChanged: retries = 0
    onStatusChanged: if (status === Image.Error && retries < 3) retry.start()

    Timer {
        id: retry
        interval: 100
        onTriggered: {
            image.retries += 1
            image.source = ""
            image.source = image.address
        }
    }
}
