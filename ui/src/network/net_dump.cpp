/*
 * Renders requests and answers as log text, putting a length in place of secret values. JSON is
 * masked by walking a copy down through objects and arrays, and headers by name; form fields are
 * gathered into a JSON object first so that the same key list covers them. pairsText masks nothing
 * itself, so headers must go through headersText.
 */
#include "network/net_dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace appcore::network::dump {
namespace {

// Compared exactly, case included. A new secret JSON or form field is masked only once its key is
// listed here.
constexpr std::array<std::string_view, 6> kSecretKeys = {"token",    "newToken", "baseToken",
                                                         "password", "newPwd",   "oldPwd"};

// Skips UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte "é" counts as one.
std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void maskInPlace(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end() &&
          !member.is_null()) {
        // A secret that is not a string is measured by its JSON text: 12345 becomes "<masked:5>".
        // An object or array under such a key is replaced whole; null stays visible.
        member = masked(member.is_string() ? member.get<std::string>() : member.dump());
      } else {
        maskInPlace(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskInPlace(element);
  }
}

}  // namespace

// Passing both ends makes different lengths unequal without reading past the shorter text. The
// casts matter because tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string masked(std::string_view secret) {
  return "<masked:" + std::to_string(codePoints(secret)) + ">";
}

bool isSecretHeader(std::string_view name) {
  return equalsIgnoringCase(name, "x-token") || equalsIgnoringCase(name, "New-Token");
}

// 3,725,000,250 microseconds are 3725 whole seconds and 250 over, giving "1:02:05.000250".
std::string formatDuration(std::chrono::microseconds duration) {
  const long long micros = duration.count();
  const long long totalSeconds = micros / 1'000'000;
  return fmt::format("{}:{:02}:{:02}.{:06}", totalSeconds / 3600, (totalSeconds / 60) % 60,
                     totalSeconds % 60, micros % 1'000'000);
}

std::string pairsText(const TextPairs& pairs) {
  std::string text = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text += ", ";
    text += pairs[i].first + ": " + pairs[i].second;
  }
  return text + "}";
}

std::string headersText(const TextPairs& headers) {
  // Masks a copy, since the caller still sends the original headers.
  TextPairs shown = headers;
  for (auto& [name, value] : shown) {
    if (isSecretHeader(name)) value = masked(value);
  }
  return pairsText(shown);
}

std::string maskedJson(const Json& value) {
  Json copy = value;
  maskInPlace(copy);
  // Invalid UTF-8 is written as replacement characters; the default handler would throw and fail
  // the request being logged.
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON is written anew, so its spacing is lost: { "token": "abc" } becomes {"token":"<masked:3>"}.
std::string maskedText(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::string(text);
  return maskedJson(parsed);
}

std::string bodyText(const Body& body) {
  if (std::holds_alternative<std::monostate>(body)) return "null";
  if (const auto* text = std::get_if<std::string>(&body)) return maskedText(*text);
  if (const auto* json = std::get_if<Json>(&body)) return maskedJson(*json);
  // Only FormData is left here; another Body alternative would need its own branch above, or
  // std::get throws.
  const auto& form = std::get<FormData>(body);
  Json fields = Json::object();
  // Assigning by name means a repeated field shows only its last value in the dump.
  for (const auto& [name, value] : form.fields) fields[name] = value;
  std::string text = "FormData{fields: " + maskedJson(fields) + ", files: [";
  for (std::size_t i = 0; i < form.files.size(); ++i) {
    if (i > 0) text += ", ";
    // Files are shown by name, type and size, keeping their contents out of the log.
    text += fmt::format("{}={} ({}, {} bytes)", form.files[i].field, form.files[i].fileName,
                        form.files[i].contentType, form.files[i].bytes.size());
  }
  return text + "]}";
}

std::string nowMillis() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace appcore::network::dump
