import QtQuick
import QtWebEngine
import AppCore.Login

// "/login": the sign-in page in an embedded browser view, no app bar.
Item {
    id: page
    objectName: "loginPage"
    required property LoginLogic logic

    WebEngineView {
        id: view
        objectName: "loginView"
        anchors.fill: parent
        backgroundColor: "transparent"
        settings.javascriptEnabled: true
        profile.httpUserAgent: page.logic ? page.logic.userAgent : ""
        url: page.logic ? page.logic.url : ""

        // The view may report once more after its route's controller went with the route.
        onNavigationRequested: (request) => {
            if (!page.logic)
                return
            if (!page.logic.navigationRequest(request.url.toString()))
                request.action = WebEngineNavigationRequest.IgnoreRequest
        }
        onLoadingChanged: (info) => {
            if (!page.logic)
                return
            const url = info.url.toString()
            if (info.status === WebEngineView.LoadStartedStatus) {
                page.logic.pageStarted(url)
            } else if (info.status === WebEngineView.LoadFailedStatus) {
                page.logic.resourceError(info.errorCode, info.errorString, String(info.errorDomain),
                                         true)
            } else {
                page.logic.pageFinished(url)
            }
        }
        onLoadProgressChanged: if (page.logic) page.logic.progress(loadProgress)
    }
}
