/*
 * Turns the kind of a JSON value into a short phrase with its article, which the decoders place
 * after "found" in an EntityDecodeError, as in "expected a list, found a text".
 */
#include "entities/entity.hpp"

namespace appcore::entities::detail {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a real";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "another value";
  }
}

}  // namespace appcore::entities::detail
