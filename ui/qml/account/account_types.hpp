/*
 * Registers the four account controllers with QML under their own names, each through a separate
 * foreign-type gadget. A page can then declare its `logic` with the real type and not as a bare
 * QObject. QML code that tries to create one itself gets the uncreatable message as its error.
 */
#pragma once

// The controller types of the AppCore.Account pages, for their typed `logic`.

#include <QQmlEngine>

#include "page/account/account_logic.hpp"

namespace appcore::page {

struct AccountLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::AccountLogic)
  QML_NAMED_ELEMENT(AccountLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct ChangePasswordLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::ChangePasswordLogic)
  QML_NAMED_ELEMENT(ChangePasswordLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct SetPasswordLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::SetPasswordLogic)
  QML_NAMED_ELEMENT(SetPasswordLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct DeleteAccountLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::DeleteAccountLogic)
  QML_NAMED_ELEMENT(DeleteAccountLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

}  // namespace appcore::page
