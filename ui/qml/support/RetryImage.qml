import QtQuick
import AppCore.Views

// A network picture through the shared picture cache, whose provider tries a failed load again
// (3 times, 100 ms apart).
Image {
    id: image
    property url address
    asynchronous: true
    source: picture.source

    NetworkImageSource {
        id: picture
        url: image.address.toString()
    }
}
