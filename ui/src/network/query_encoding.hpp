#pragma once

#include <string>
#include <string_view>

// The UI library's one encoder of URL query values, over Qt's percent-encoding; each caller
// keeps the rule its peer reads.
namespace appcore::network {

enum class QueryRule {
  // Only space, "%", "&", "+", "#", "=", controls and bytes outside ASCII are encoded, so
  // ordinary values go out as written: the back end's API reads them so.
  backEnd,
  // Everything but the unreserved characters of URLs: values handed to other pages and servers.
  unreservedOnly,
};

std::string encodeQueryValue(std::string_view value, QueryRule rule);

}  // namespace appcore::network
