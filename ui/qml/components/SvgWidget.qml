import QtQuick
import AppCore.Components

// A named picture of the assets, tinted, clipped or mirrored as its name says. `size` is the
// width unless the member is sized by height.
Image {
    id: root

    property string name
    property var tint: undefined
    property real size: -1
    property bool sizedByHeight: false

    readonly property var members: ({
        commonEyeLine: { asset: "svg/common_icon_eye_line.svg", size: 15, tint: Colors.text },
        commonEyeOffLine: { asset: "svg/common_icon_eye_off_line.svg", size: 15, tint: Colors.text },
        homeConnectPower: { asset: "svg/home_bg_power.svg", size: 30, tint: Colors.white },
        homeConnectPowerUnConnect: { asset: "svg/home_bg_power_unconnect.svg", size: 30 },
        smartIcon: { asset: "svg/home_icon_smart_2.svg", size: 20, tint: Colors.text, byHeight: true },
        passwordIcon: { asset: "svg/sign_up_password_icon.svg", size: 20 },
        verificationCodeIcon: { asset: "svg/sign_up_verification_code_icon.svg", size: 20 },
        emailIcon: { asset: "svg/sign_up_email_icon.svg", size: 20 },
        signInNoAvailableBg: { asset: "svg/login_icon_no_available.svg", size: 155 },
        forgetPasswordBg: { asset: "svg/forgot_password_bg.svg", size: 150 },
        loginLimitedBgTop: { asset: "svg/login_limited_bg_top.svg", size: 176 },
        settingLanguagesIcon: { asset: "svg/setting_icon_languages_new.svg", size: 22, tint: Colors.primary },
        settingFeedbackIcon: { asset: "svg/setting_icon_feedback_new.svg", size: 22, tint: Colors.orange },
        settingUserIcon: { asset: "svg/suerneme.svg", size: 22, circle: true },
        commonRightArrow: { asset: "svg/common_arrow_right.svg", size: 24, mirrorRtl: true },
        iconImgError: { asset: "svg/icon_img_error.svg", size: 0 },
        homeIconLogo: { asset: "images/home_icon_logo.png", size: 30, byHeight: true },
        commonLogoW60: { asset: "images/common_logo.png", size: 60, byHeight: true },
        logoClipOval: { asset: "images/common_logo.png", size: 60, circle: true }
    })
    readonly property var member: members[name] || { asset: "svg/icon_img_error.svg", size: 0 }
    readonly property real pictureSize: size >= 0 ? size : member.size
    readonly property bool byHeight: sizedByHeight || member.byHeight === true
    readonly property var effectiveTint: tint !== undefined ? tint : member.tint
    // commonRightArrow turns in right-to-left languages; `turn` forces it either way.
    property var turn: undefined
    readonly property bool mirrored: turn !== undefined ? turn : (member.mirrorRtl === true && Tr.rtl)

    function hex(c) {
        const part = v => ("0" + Math.round(v * 255).toString(16)).slice(-2)
        return part(c.a) + part(c.r) + part(c.g) + part(c.b)
    }

    source: {
        // Kit's first use puts the picture provider on this engine.
        if (!Kit)
            return ""
        let query = []
        if (effectiveTint !== undefined) query.push("tint=" + hex(Qt.color(effectiveTint)))
        if (member.circle === true) query.push("circle=1")
        if (mirrored) query.push("mirror=1")
        return "image://appcore/assets/" + member.asset + (query.length ? "?" + query.join("&") : "")
    }
    // The other side follows the picture's proportions; 0 or less is its own size.
    sourceSize: pictureSize <= 0 ? Qt.size(-1, -1)
              : byHeight ? Qt.size(0, pictureSize) : Qt.size(pictureSize, 0)
    fillMode: Image.PreserveAspectFit
    smooth: true
}
