#pragma once

#include <expected>
#include <string>

namespace tarvonic::app {

// Failure of the document reader: the message, and where known the dotted key path and the
// 1-based line and column. text() renders all of it, the message first.
struct TomlError {
  std::string message;
  std::string key_path;
  int line = 0;
  int column = 0;

  std::string text() const;
};

template <class T>
using Read = std::expected<T, TomlError>;

// A value of the parsed document; defined with the reader.
class TomlValue;

}  // namespace tarvonic::app
