/*
 * Holds the one route table of the process and the functions that fill it. The names and their
 * order are fixed when the table is first used; bind changes only a row's page and binding, in
 * place.
 */
#include "router/app_pages.hpp"

namespace appcore::router {

// Built on the first call and returned by reference, so later callers see what bind changed.
std::vector<RouteEntry>& AppPages::routes() {
  static std::vector<RouteEntry> table = [] {
    std::vector<RouteEntry> made;
    for (const char* name : {"/main",          "/locationList",
                             "/signIn",        "/loginLimited",
                             "/signUp",        "/forgetPassword",
                             "/account",       "/changePassword",
                             "/deleteAccount", "/devices",
                             "/languages",     "/feedback",
                             "/reportProblem", "/reportRecordList",
                             "/reportDetails", "/replyProblem",
                             "/about",         "/log",
                             "/login",         "/setPassword"}) {
      made.push_back(RouteEntry{QString::fromLatin1(name), QUrl(kPlaceholderPage), {}});
    }
    return made;
  }();
  return table;
}

bool AppPages::bind(const QString& name, QUrl page, Binding binding) {
  for (auto& route : routes()) {
    if (route.name != name) continue;
    route.page = std::move(page);
    route.binding = std::move(binding);
    return true;
  }
  // Nothing is added for an unknown name, so a misspelt route shows only in this result.
  return false;
}

QUrl AppPages::pageUrl(const char* file) {
  // Plain joining: kModules ends in a slash, so file must not start with one.
  return QUrl(QString::fromLatin1(kModules) + QString::fromLatin1(file));
}

}  // namespace appcore::router
