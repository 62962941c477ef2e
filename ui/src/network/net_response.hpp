#pragma once

// What every back-end call yields, and the bodies a call can send.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "entities/json_convert.hpp"

namespace appcore::network {

using Json = appcore::entities::Json;
// Ordered (name, value) pairs: headers and query parameters keep the caller's order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct NetResponse {
  // "success" for a status of 200 to 299; the back end's code for its refusals; none for
  // transport failures.
  std::optional<std::string> code;
  // "" on success; else a text for a short toast.
  std::optional<std::string> msg;
  // The decoded JSON body (a JSON text when the answer was not JSON), or none.
  std::optional<Json> data;

  bool isSuccess() const { return code && *code == "success"; }
};

struct FormFile {
  std::string field;
  std::string fileName;
  std::string contentType;
  std::string bytes;
};

// A multipart form: text fields, then files.
struct FormData {
  TextPairs fields;
  std::vector<FormFile> files;
};

// None, a text (the API classes pass JSON texts), a JSON map, or a multipart form.
using Body = std::variant<std::monostate, std::string, Json, FormData>;

struct Options {
  TextPairs headers;
  // The caller holds the TokenGate for a renewal: the call leaves without waiting for it.
  bool holdsTokenGate = false;
};

}  // namespace appcore::network
