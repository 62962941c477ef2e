#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A small DNS message codec of the application: the header and the question section are written;
// the header, the questions and the answers (A, CNAME, TXT) are read. Written by hand because the
// core's codec keeps other rules (it rejects what this one reads leniently).
namespace zyvra {

// Record types by their wire value. `NULL_` stands for the type NULL, whose name is a macro.
enum class DNSType : std::uint16_t {
  A = 1,
  NS = 2,
  MD = 3,
  MF = 4,
  CNAME = 5,
  SOA = 6,
  MB = 7,
  MG = 8,
  MR = 9,
  NULL_ = 10,
  WKS = 11,
  PTR = 12,
  HINFO = 13,
  MINFO = 14,
  MX = 15,
  TXT = 16,
};

inline std::uint16_t rawValue(DNSType type) { return static_cast<std::uint16_t>(type); }
// None for a value outside 1 to 16.
std::optional<DNSType> dnsTypeFromRaw(std::uint16_t raw);

struct DNSQuestion {
  std::string Domain;
  std::uint16_t Typ = 0;
  std::uint16_t Class = 0;
  friend bool operator==(const DNSQuestion&, const DNSQuestion&) = default;
};

struct DNSResource {
  std::string Domain;
  std::uint16_t Typ = 0;
  std::uint16_t Class = 0;
  std::uint32_t TTL = 0;
  std::uint16_t RDLength = 0;  // as it stood in the message
  std::string RData;           // the record data as text
  friend bool operator==(const DNSResource&, const DNSResource&) = default;
};

struct DNSRR {
  std::uint16_t ID = 0;
  bool QR = false;
  std::uint8_t Opcode = 0;  // 4 bits
  bool AA = false;
  bool TC = false;
  bool RD = false;
  bool RA = false;
  std::uint8_t Z = 0;             // 3 bits
  std::uint8_t ResponseCode = 0;  // 4 bits
  std::uint16_t QDCount = 0;
  std::uint16_t ANCount = 0;
  std::uint16_t NSCount = 0;
  std::uint16_t ARCount = 0;
  std::vector<DNSQuestion> Questions;
  std::vector<DNSResource> Answers;

  // The header and the questions; the question count is the number of `Questions`, the other
  // counts go out as they stand, and `Answers` is never written. `Opcode`, `Z` and
  // `ResponseCode` are not masked: a value wider than its bits spills into its neighbours.
  // Throws std::length_error for more than 65535 questions or a label longer than 255 bytes.
  std::vector<std::uint8_t> serialize() const;

  // Never fails: a message that breaks the layout ends the parse with what was read so far, the
  // counts staying as the header gave them. An answer type it cannot read prints one line on
  // standard output and ends the parse the same way.
  static DNSRR deserialize(std::span<const std::uint8_t> data);

  friend bool operator==(const DNSRR&, const DNSRR&) = default;
};

}  // namespace zyvra
