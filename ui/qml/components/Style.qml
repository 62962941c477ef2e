pragma Singleton
import QtQuick

// The text styles: size and weight; each style's default colour is in `colors`.
QtObject {
    readonly property font s12w400: Qt.font({ pixelSize: 12, weight: 400 })
    readonly property font s12w700: Qt.font({ pixelSize: 12, weight: 700 })
    readonly property font s14w400: Qt.font({ pixelSize: 14, weight: 400 })
    readonly property font s14w500: Qt.font({ pixelSize: 14, weight: 500 })
    readonly property font s14w600: Qt.font({ pixelSize: 14, weight: 600 })
    readonly property font s14w700: Qt.font({ pixelSize: 14, weight: 700 })
    readonly property font s15w400: Qt.font({ pixelSize: 15, weight: 400 })
    readonly property font s15w600: Qt.font({ pixelSize: 15, weight: 600 })
    readonly property font s16w400: Qt.font({ pixelSize: 16, weight: 400 })
    readonly property font s16w500: Qt.font({ pixelSize: 16, weight: 500 })
    readonly property font s16w700: Qt.font({ pixelSize: 16, weight: 700 })

    // Fixed colours of the styles that take none from the caller.
    readonly property color s14w500Color: Colors.text
    readonly property color s14w600Color: Colors.secondary
    readonly property color s15w400Color: Colors.text
    readonly property color s15w600Color: Colors.secondary
}
