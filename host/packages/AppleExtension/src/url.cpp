/*
 * Parses, builds and extends URLs on top of Boost.URL. The stored form stays percent-encoded, and
 * urlPath decodes it only when the plain path is asked for. Appending returns a new URL and leaves
 * the original as it was.
 */
#include "AppleExtension/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <filesystem>
#include <system_error>

namespace zyvra::apple_extension {

std::optional<Url> Url::parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  return Url(boost::urls::url(*parsed));
}

Url Url::fileURLPath(std::string_view path) {
  std::string absolute(path);
  if (!absolute.starts_with('/')) {
    std::error_code ec;
    auto base = std::filesystem::current_path(ec);
    if (!ec) absolute = (base / std::string(path)).string();
  }
  boost::urls::url url;
  url.set_scheme("file");
  url.set_encoded_authority("");
  url.set_path(absolute);
  return Url(std::move(url));
}

std::string Url::urlPath(bool percentEncoded) const {
  return percentEncoded ? std::string(url_.encoded_path()) : std::string(url_.path());
}

Url Url::appendingPath(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string encoded(url_.encoded_path());
  if (path.empty()) return *this;
  if (!encoded.ends_with('/')) encoded += '/';
  // Slashes in the appended path stay separators, and characters outside this set are escaped: "a
  // b/c" is added as "a%20b/c", and a literal percent sign as %25.
  static constexpr auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
  encoded += boost::urls::encode(path, kPathChars);
  boost::urls::url url = url_;
  url.set_encoded_path(encoded);
  return Url(std::move(url));
}

std::string Url::string() const { return std::string(url_.buffer()); }

bool Url::isFileURL() const { return url_.scheme_id() == boost::urls::scheme::file; }

bool Url::hasHost() const { return url_.has_authority() && !url_.encoded_host().empty(); }

bool Url::hasDirectoryPath() const { return url_.encoded_path().ends_with('/'); }

}  // namespace zyvra::apple_extension
