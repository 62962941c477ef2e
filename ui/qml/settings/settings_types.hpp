#pragma once

// The C++ side of the AppCore.Settings QML module.

#include <QQmlEngine>

#include "page/settings/settings_logic.hpp"

namespace appcore::page {

struct SettingsLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::SettingsLogic)
  QML_NAMED_ELEMENT(SettingsLogic)
};

struct SettingsStateForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::SettingsState)
  QML_NAMED_ELEMENT(SettingsState)
  QML_UNCREATABLE("the settings controller holds its state")
};

}  // namespace appcore::page
