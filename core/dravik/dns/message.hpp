#pragma once

// DNS messages in the RFC 1035 wire format. Written by hand: the decoder must check every length
// against its buffer, refuse compression pointers that loop or point forward, and keep record data
// in a form that can be re-encoded after the original message is gone.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::dns {

enum class RecordType : std::uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  SOA = 6,
  PTR = 12,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  OPT = 41,
  SVCB = 64,
  HTTPS = 65,
  ANY = 255,
};

enum class DnsClass : std::uint16_t { IN = 1, CH = 3, HS = 4, NONE = 254, ANY = 255 };

enum class OpCode : std::uint8_t { Query = 0, IQuery = 1, Status = 2, Notify = 4, Update = 5 };

enum class ResponseCode : std::uint8_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NXDomain = 3,
  NotImp = 4,
  Refused = 5,
};

// Mnemonic of a type ("A", "HTTPS"), or its decimal number when it has none.
std::string type_name(RecordType type);
std::string class_name(DnsClass cls);

inline constexpr std::size_t kMaxLabelLen = 63;
inline constexpr std::size_t kMaxNameWireLen = 255;
inline constexpr std::size_t kMaxMessageLen = 65535;

// A domain name as labels of raw bytes, first label first.
class Name {
 public:
  // The root, fully qualified.
  Name() = default;

  // Presentation form: labels separated by ".", a final "." makes the name fully qualified,
  // "\." "\\" and "\DDD" escape bytes. "" is the root, not qualified.
  static Result<Name> from_text(std::string_view text);
  // Checks the label and name lengths.
  static Result<Name> from_labels(std::vector<std::string> labels, bool fqdn);

  const std::vector<std::string>& labels() const { return labels_; }
  bool is_fqdn() const { return fqdn_; }
  bool is_root() const { return labels_.empty(); }

  // Presentation form with escapes; a fully qualified name ends in ".", the root is ".".
  std::string to_text() const;
  // Labels folded to ASCII lower case and joined by "." (no final dot; only a "." or "\" inside a
  // label is escaped): a map key.
  std::string folded_key() const;
  bool eq_ignore_case(const Name& other) const;

  // Bytes of the uncompressed wire form, root label included.
  std::size_t wire_len() const;

  bool operator==(const Name&) const = default;

 private:
  std::vector<std::string> labels_;
  bool fqdn_ = true;
};

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  OpCode opcode = OpCode::Query;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool z = false;  // kept so a copied message re-encodes bit for bit
  bool authentic_data = false;
  bool checking_disabled = false;
  ResponseCode rcode = ResponseCode::NoError;

  bool operator==(const Header&) const = default;
};

// One entry of the question section.
struct Query {
  Name name;
  RecordType type = RecordType::A;
  DnsClass dns_class = DnsClass::IN;

  bool operator==(const Query&) const = default;
  std::string debug() const;
};

struct Record {
  Name name;
  RecordType type = RecordType::A;
  DnsClass dns_class = DnsClass::IN;
  std::uint32_t ttl = 0;
  // Record data with every embedded name uncompressed, so it encodes without the source message.
  std::vector<std::uint8_t> rdata;

  static Record a(Name name, std::uint32_t ttl, const boost::asio::ip::address_v4& addr);
  static Record aaaa(Name name, std::uint32_t ttl, const boost::asio::ip::address_v6& addr);

  // The address of an A or AAAA record of class IN.
  std::optional<boost::asio::ip::address_v4> a_addr() const;
  std::optional<boost::asio::ip::address_v6> aaaa_addr() const;

  bool operator==(const Record&) const = default;
  // Zone-file style: "example.com. 300 IN A 192.0.2.1".
  std::string debug() const;
};

struct Message {
  Header header;
  std::vector<Query> queries;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  // Never reads past `wire`; every failure is an error of kind invalid data. Bytes after the last
  // record the header announces are ignored.
  static Result<Message> decode(std::span<const std::uint8_t> wire);
  // Section counts follow the sections; owner names are compressed. Fails when a section holds
  // more than 65535 entries or the message would exceed 65535 bytes.
  Result<std::vector<std::uint8_t>> encode() const;

  bool operator==(const Message&) const = default;
  std::string debug() const;
};

// "[example.com. 1 IN A 198.18.0.2, ...]"
std::string debug_records(const std::vector<Record>& records);

}  // namespace tarvonic::dns
