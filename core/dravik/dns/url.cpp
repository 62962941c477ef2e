// A small WHATWG URL parser of our own: no Debian library parses by those rules with these error
// texts. It covers absolute URLs only, keeps no credentials, query or fragment, and has no IDNA.
#include "dravik/dns/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarvonic::dns {

namespace {

using Fail = std::unexpected<UrlError>;

// Plain comparisons keep the result independent of the locale, and a negative char simply matches
// no range.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked is_hex first: any other character falls through to the last line
// and yields a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Works on bytes, so each byte of a multi-byte UTF-8 character is in the set and gets an escape of
// its own.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// '%' is not in the set, so escapes already present in a path pass through and are not encoded
// twice.
bool in_path_set(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return in_c0_control_set(c);
  }
}

// '%' is allowed here because the host of a non-special URL keeps its escapes undecoded.
// is_forbidden_domain adds it for names that have already been decoded.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

void percent_encode(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // The high nibble comes first: a space, 0x20, becomes "%20".
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the '%'; "%2" at the end or "%zz" is copied as it
    // stands. Decoding is a single pass, so "%2541" gives "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty parts are kept: "a..b" gives three parts and "a." gives "a" and "". Even empty input gives
// one part, so callers may use back() without a test.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = s.find('.', start);
    // For the last part dot is npos; the length is then huge and substr cuts it to what is left.
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of a WHATWG IPv4 address: decimal, octal with a leading 0, or hex after 0x. Values
// above 2^32 saturate there: they fail in every position anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // "0x" alone leaves no digits and counts as 0, as does a lone "0", which is read as decimal.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capping after each digit also keeps the arithmetic in range: 2^32 * 16 + 15 fits easily in
    // 64 bits.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Decides whether a domain has to be an IPv4 address. When this is true, parse_host fails on a bad
// address and does not fall back to a name: "example.1" is an error.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  // The digit test catches parts that are no valid number, such as "09", whose leading 0 makes it
  // octal.
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last is one byte, and the last fills all the bytes that remain. In
  // "10.1.300" there are three numbers, so shift is 16 and the last must be below 65536; the
  // result is 10 << 24 plus 1 << 16 plus 300, which is 10.1.1.44.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t shift = 8 * (numbers.size() - 1);
  if (numbers.back() >= (std::uint64_t{1} << (32 - shift))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (24 - 8 * i);
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// Fills the pieces from the left and remembers in compress the index just after a "::". The pieces
// read after it are moved to the right end once the input is used up. Without a "::" exactly eight
// pieces are required.
std::optional<Ipv6Pieces> parse_ipv6(std::string_view s) {
  Ipv6Pieces address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Counting "::" as a piece makes it stand for at least one zero piece, so eight written pieces
    // plus a "::" are refused.
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both runs open.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded dotted IPv4 in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were just read as hex; step back to read them again as decimal.
      p -= length;
      // The IPv4 part takes two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < s.size()) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        std::optional<unsigned> ipv4_piece;
        while (is_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A second digit after a leading 0 is refused, so "01" is no valid byte here, unlike
            // in parse_ipv4.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // The input may not end in a single colon, as in "1:"; a final "::" is taken by the branch
      // at the top of the loop.
      if (p == s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2" piece is 3 and compress is 2, so one piece has to move: address[2], holding 2, is
    // swapped with address[7], and zeros stay between. Going from the right end keeps the order of
    // the moved pieces.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const Ipv6Pieces& a) {
  // Start 8 means no run was found. A starting length of 1 leaves a single zero piece written out
  // as "0", and the strict comparison below keeps the first of equally long runs.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Past the start, the piece before has already written one colon, so a second completes the
      // "::": pieces 1, six zeros and 2 give "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (a[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last nibble is written in any case so that a zero piece
      // gives "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Turns host text into its normal form by one of three routes: a bracketed IPv6 address, an opaque
// host for non-special schemes, or a domain that may prove to be an IPv4 address. Equal addresses
// therefore end up as equal text.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Fail(UrlError::InvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Fail(UrlError::InvalidIpv6Address);
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    std::string opaque;
    for (unsigned char c : input) {
      if (is_forbidden_host(c)) return Fail(UrlError::InvalidDomainCharacter);
      percent_encode(opaque, c, in_c0_control_set);
    }
    return opaque;
  }
  // Decoding comes before the character checks, so an escaped delimiter such as "%2F" turns into
  // '/' and is refused like a plain one.
  std::string domain = percent_decode(input);
  for (unsigned char c : domain) {
    // Mapping a non-ASCII name needs IDNA tables, which we do not carry.
    if (c >= 0x80) return Fail(UrlError::IdnaError);
  }
  domain = lower(domain);
  for (unsigned char c : domain) {
    if (is_forbidden_domain(c)) return Fail(UrlError::InvalidDomainCharacter);
  }
  if (ends_in_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return Fail(UrlError::InvalidIpv4Address);
    return serialize_ipv4(*address);
  }
  return domain;
}

struct SchemeInfo {
  bool special = false;
  std::optional<std::uint16_t> default_port;
};

SchemeInfo scheme_info(std::string_view scheme) {
  static constexpr std::pair<std::string_view, std::uint16_t> kSpecial[] = {
      {"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};
  for (const auto& [name, port] : kSpecial) {
    if (scheme == name) return {true, port};
  }
  // "file" is special but has no default port; unknown schemes are neither special nor given a
  // port.
  return {scheme == "file", std::nullopt};
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }

// Escaped dots count too, because parse_path leaves '%' alone and would otherwise keep "%2e%2e" as
// an ordinary segment.
bool is_double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Leading and trailing C0 controls and spaces go, and so does every tab and newline.
std::string clean_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  // Removal inside the text joins what stood around it: "ht", a newline and "tp" become "http".
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::size_t authority_end(std::string_view rest, bool special) {
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' &&
         rest[end] != '#') {
    ++end;
  }
  return end;
}

// The authority up to the first path, query or fragment delimiter; `rest` keeps what follows.
std::expected<void, UrlError> parse_authority(std::string_view& rest, bool special,
                                              const SchemeInfo& info, Url& url) {
  const std::size_t end = authority_end(rest, special);
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  // The last '@' counts, so in "a@b@host" everything before "host" is dropped as user information.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Fail(UrlError::EmptyHost);
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  // Finds the colon before the port and skips those inside brackets: in "[::1]:853" it is the one
  // after ']'.
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  std::string_view host_text = authority.substr(0, colon);
  // A non-special URL may have an empty host; its port is still read.
  if (host_text.empty() && special) return Fail(UrlError::EmptyHost);
  if (!host_text.empty()) {
    auto host = parse_host(host_text, special);
    if (!host) return Fail(host.error());
    url.host = std::move(*host);
  }
  if (colon == std::string_view::npos) return {};
  std::string_view port_text = authority.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return Fail(UrlError::InvalidPort);
    // Holding the value at 65536 keeps a long run of digits from overflowing, and still marks it
    // as too large for the test below.
    port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  if (port > 65535) return Fail(UrlError::InvalidPort);
  if (!port_text.empty() && port != info.default_port) url.port = static_cast<std::uint16_t>(port);
  return {};
}

// A file URL's host ends at the first delimiter and has no port.
std::expected<void, UrlError> parse_file_host(std::string_view& rest, Url& url) {
  const std::size_t end = authority_end(rest, true);
  std::string_view text = rest.substr(0, end);
  if (is_windows_drive_letter(text) || text.empty()) return {};
  rest.remove_prefix(end);
  auto host = parse_host(text, true);
  if (!host) return Fail(host.error());
  // "localhost" in a file URL means the same as no host, so it is not stored.
  if (*host != "localhost") url.host = std::move(*host);
  return {};
}

// Splits at slashes, resolves dot segments as it goes and stops at a query or fragment. The caller
// passes the text without its leading slash, since one is written before each segment: "a/../b"
// gives "/b", and "a/b/.." gives "/a/".
std::string parse_path(std::string_view rest, bool special) {
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    // The loop takes one step past the end, so the last segment is handled like those before a
    // slash.
    const bool eof = i == rest.size();
    const char c = eof ? '\0' : rest[i];
    if (!eof && !is_slash(c, special) && c != '?' && c != '#') {
      percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
      continue;
    }
    const bool slash = !eof && is_slash(c, special);
    if (is_double_dot(buffer)) {
      // With nothing left to remove, ".." is ignored, so a path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the very end leaves an empty segment, which keeps the trailing slash.
      if (!slash) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    buffer.clear();
    if (!slash) break;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  if (raw.size() > 0xFFFFFFFFu) return Fail(UrlError::Overflow);
  const std::string input = clean_input(raw);
  // This view and the slices taken from it point into input, which must stay alive and unchanged
  // until the function returns.
  std::string_view in = input;

  std::size_t colon = 0;
  // A scheme has to start with a letter and end at a colon; without one the text could only be a
  // relative URL, which has no base here.
  if (in.empty() || !is_alpha(in[0])) return Fail(UrlError::RelativeUrlWithoutBase);
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  if (colon == in.size() || in[colon] != ':') return Fail(UrlError::RelativeUrlWithoutBase);

  Url url;
  url.scheme = lower(in.substr(0, colon));
  std::string_view rest = in.substr(colon + 1);
  const SchemeInfo info = scheme_info(url.scheme);

  if (url.scheme == "file") {
    // With fewer than two slashes there is no host: "file:/x" and "file:x" both give the path
    // "/x".
    if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
      rest.remove_prefix(2);
      if (auto r = parse_file_host(rest, url); !r) return Fail(r.error());
    }
  } else if (info.special) {
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    if (auto r = parse_authority(rest, true, info, url); !r) return Fail(r.error());
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (auto r = parse_authority(rest, false, info, url); !r) return Fail(r.error());
  } else if (!rest.starts_with("/")) {
    // An opaque path: no host, the text up to a query or fragment.
    for (char c : rest.substr(0, rest.find_first_of("?#"))) {
      percent_encode(url.path, static_cast<unsigned char>(c), in_c0_control_set);
    }
    return url;
  }

  if (info.special) {
    if (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    url.path = parse_path(rest, true);
  } else if (rest.starts_with("/")) {
    // A non-special URL with nothing after its authority gets no "/" added. Backslashes are
    // ordinary characters in this path.
    url.path = parse_path(rest.substr(1), false);
  }
  return url;
}

}  // namespace tarvonic::dns
