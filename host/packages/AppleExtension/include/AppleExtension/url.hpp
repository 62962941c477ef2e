#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra::apple_extension {

// A URL value: file URLs for the file helpers, any reference for texts that name servers.
class Url {
 public:
  // Any URI reference, relative ones included; none when the text is no reference.
  static std::optional<Url> parse(std::string_view text);
  // A file URL for a path, made absolute against the working folder; a trailing "/" names a
  // folder.
  static Url fileURLPath(std::string_view path);

  // The path, percent-encoded or decoded; a folder's trailing "/" is kept.
  std::string urlPath(bool percentEncoded = true) const;
  // The path with `path` appended as further components; a trailing "/" makes a folder.
  Url appendingPath(std::string_view path) const;

  std::string string() const;
  bool isFileURL() const;
  bool hasHost() const;
  bool hasDirectoryPath() const;

  friend bool operator==(const Url& a, const Url& b) { return a.string() == b.string(); }

 private:
  explicit Url(boost::urls::url url) : url_(std::move(url)) {}
  boost::urls::url url_;
};

}  // namespace zyvra::apple_extension
