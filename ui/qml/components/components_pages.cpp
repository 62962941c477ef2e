/*
 * Adds the languages page to the route table, with LanguagesLogic as its controller type.
 */
#include "components_pages.hpp"

#include "internationalization/languages_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::components {

void registerComponentsPages() {
  router::AppPages::bindPage<i18n::LanguagesLogic>("/languages", "Components/LanguagesPage.qml");
}

}  // namespace appcore::components
