/*
 * Gives QML the type names of the sign-in controllers without adding QML macros to the controllers
 * themselves. Each gadget points at a foreign class and marks it uncreatable, so a page can
 * declare a typed logic property while the instance still comes from the route's binding.
 */
#pragma once

// The controller types of the AppCore.Login pages, for their typed `logic`.

#include <QQmlEngine>

#include "page/login/forget_password_logic.hpp"
#include "page/login/login_logic.hpp"
#include "page/login/sign_in_logic.hpp"
#include "page/login/sign_up_logic.hpp"

namespace appcore::page {

struct SignInLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::SignInLogic)
  QML_NAMED_ELEMENT(SignInLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct SignUpLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::SignUpLogic)
  QML_NAMED_ELEMENT(SignUpLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct ForgetPasswordLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::ForgetPasswordLogic)
  QML_NAMED_ELEMENT(ForgetPasswordLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct LoginLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::LoginLogic)
  QML_NAMED_ELEMENT(LoginLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

}  // namespace appcore::page
