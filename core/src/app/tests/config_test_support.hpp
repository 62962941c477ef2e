#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/config.hpp"

namespace tarvonic::app::testing {

// A smallest valid document: `top` goes before the first table header, `dns` into the [dns]
// table after its three required keys, `tail` after it.
inline std::string document(std::string_view top = "", std::string_view dns = "",
                            std::string_view tail = "") {
  std::string out;
  out += "log_level = \"info\"\nrules = []\n";
  out += top;
  out += "\n[profile]\n[dns]\nenable = false\nlisten = \"127.0.0.1:53\"\nnameserver = []\n";
  out += dns;
  out += "\n";
  out += tail;
  out += "\n";
  return out;
}

// The reader's message for a document that must fail.
inline std::string message_of(std::string_view text) {
  auto config = Config::from_toml(text);
  if (config) {
    ADD_FAILURE() << "read without error:\n" << text;
    return {};
  }
  return config.error().message;
}

}  // namespace tarvonic::app::testing
