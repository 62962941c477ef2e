/*
 * Turns calls and replies into length-prefixed JSON frames and back. Encoding builds an ordered
 * document and passes it to `frame`, which checks the size and adds the header. On the receiving
 * side, bytes go into `FrameReader::feed`, `next` cuts out bodies, and `decode_call` or
 * `decode_reply` checks the fields and their types. Errors come back as values, with JSON
 * exceptions from bad text caught in `frame`. The reader keeps its buffer and offset between
 * calls, so one instance belongs to one stream.
 */
#include "zyvra/ipc/codec.hpp"

#include <nlohmann/json.hpp>

namespace zyvra::ipc {

namespace {

using nlohmann::json;
// Written in the documented field order; read by name.
using ordered = nlohmann::ordered_json;

Error bad(std::string text) { return Error{ErrorKind::BadFrame, std::move(text)}; }

Result<std::string> frame(const ordered& body) {
  std::string text;
  try {
    text = body.dump();  // compact; a text that is not UTF-8 throws
  } catch (const ordered::exception&) {
    return std::unexpected(Error{ErrorKind::InvalidInput, "a text in the message is not UTF-8"});
  }
  // Checked before the header is built, so the length also fits the 32-bit cast below.
  if (text.size() > kMaxFrameBody) {
    return std::unexpected(Error{ErrorKind::FrameTooLarge, "message of " +
                                                               std::to_string(text.size()) +
                                                               " bytes passes the limit of " +
                                                               std::to_string(kMaxFrameBody)});
  }
  std::string out(kFrameHeaderSize, '\0');
  auto n = static_cast<std::uint32_t>(text.size());
  // Highest byte first: a body of 300 bytes is 0x12C, so the shifts by 24, 16, 8 and 0 write 00 00
  // 01 2C.
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    out[i] = static_cast<char>((n >> (8 * (kFrameHeaderSize - 1 - i))) & 0xff);
  }
  out += text;
  return out;
}

// With exceptions off, a parse failure yields a discarded value, which has to be tested before the
// type. An empty body fails here too.
Result<json> parse_object(std::string_view body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(bad("message is not JSON"));
  if (!doc.is_object()) return std::unexpected(bad("message is not a JSON object"));
  return doc;
}

// The parser stores non-negative integers as unsigned, so 7 passes while -7, 7.0 and "7" are
// refused.
Result<std::uint64_t> read_id(const json& doc) {
  auto it = doc.find("id");
  if (it == doc.end() || !it->is_number_unsigned()) {
    return std::unexpected(bad("\"id\" is not an unsigned integer"));
  }
  return it->get<std::uint64_t>();
}

// The visitor needs an overload for each alternative of `Value`; a new alternative without one
// does not compile. `read_value` must learn the same shape.
ordered value_json(const Value& value) {
  struct Visitor {
    ordered operator()(std::monostate) const { return nullptr; }
    ordered operator()(const std::string& s) const { return s; }
    ordered operator()(bool b) const { return b; }
    ordered operator()(const ErrorValue& e) const {
      return ordered{{"domain", e.domain}, {"code", e.code}, {"description", e.description}};
    }
  };
  return std::visit(Visitor{}, value);
}

Result<Value> read_value(const json& v) {
  if (v.is_null()) return Value{};
  if (v.is_string()) return Value{v.get<std::string>()};
  if (v.is_boolean()) return Value{v.get<bool>()};
  if (v.is_object()) {
    auto domain = v.find("domain");
    auto code = v.find("code");
    auto description = v.find("description");
    // Three members in total plus three found by name means no extra ones. The lookups are
    // compared with `end()` before being dereferenced.
    bool ok = v.size() == 3 && domain != v.end() && domain->is_string() && code != v.end() &&
              code->is_number_integer() && description != v.end() && description->is_string();
    // An unsigned code above the signed range is no code of ours.
    if (ok && code->is_number_unsigned() &&
        code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      ok = false;
    }
    if (!ok) return std::unexpected(bad("\"value\" is not an error object"));
    return Value{ErrorValue{domain->get<std::string>(), code->get<std::int64_t>(),
                            description->get<std::string>()}};
  }
  return std::unexpected(bad("\"value\" is not null, a text, a Boolean or an error object"));
}

}  // namespace

Result<std::string> encode_call(const Call& call) {
  // Starts as an explicit array because a default document is null: a call without arguments must
  // send `[]`, or `decode_call` would refuse it.
  ordered args = ordered::array();
  for (const auto& a : call.args) args.push_back(a ? ordered(*a) : ordered(nullptr));
  return frame(ordered{{"id", call.id}, {"sel", call.sel}, {"args", args}, {"reply", call.reply}});
}

Result<std::string> encode_reply(const Reply& reply) {
  return frame(ordered{{"id", reply.id}, {"value", value_json(reply.value)}});
}

Result<Call> decode_call(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  Call call;
  auto id = read_id(*doc);
  if (!id) return std::unexpected(id.error());
  call.id = *id;

  auto sel = doc->find("sel");
  // The order matters: `get_ref` may run only once the field is known to exist and to be a string.
  if (sel == doc->end() || !sel->is_string() || sel->get_ref<const std::string&>().empty()) {
    return std::unexpected(bad("\"sel\" is not a non-empty text"));
  }
  call.sel = sel->get<std::string>();

  auto args = doc->find("args");
  if (args == doc->end() || !args->is_array()) {
    return std::unexpected(bad("\"args\" is not an array"));
  }
  for (const auto& a : *args) {
    if (a.is_null()) {
      // A null keeps its place as an empty optional, so later arguments do not shift.
      call.args.emplace_back();
    } else if (a.is_string()) {
      call.args.emplace_back(a.get<std::string>());
    } else {
      return std::unexpected(bad("an argument is neither a text nor null"));
    }
  }

  auto reply = doc->find("reply");
  if (reply == doc->end() || !reply->is_boolean()) {
    return std::unexpected(bad("\"reply\" is not a Boolean"));
  }
  call.reply = reply->get<bool>();
  return call;
}

Result<Reply> decode_reply(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  auto id = read_id(*doc);
  if (!id) return std::unexpected(id.error());
  auto value = doc->find("value");
  if (value == doc->end()) return std::unexpected(bad("reply has no \"value\""));
  auto v = read_value(*value);
  if (!v) return std::unexpected(v.error());
  return Reply{*id, std::move(*v)};
}

// With 100 bytes buffered, an offset of 60 triggers the erase and an offset of 40 does not. An
// erase therefore moves no more bytes than were already consumed.
void FrameReader::feed(std::string_view bytes) {
  // Drop what was consumed once it is most of the buffer, so a long stream does not pile up.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

// Consumes nothing unless a whole frame is buffered, so it can be retried after more `feed` calls.
// One feed may hold several frames; call it until it gives no value.
Result<std::optional<std::string>> FrameReader::next() {
  std::size_t available = buffer_.size() - offset_;
  if (available < kFrameHeaderSize) return std::optional<std::string>{};
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    // The cast stops a signed `char` of 0x80 or more from sign-extending and setting the higher
    // bits of `n`.
    n = (n << 8) | static_cast<unsigned char>(buffer_[offset_ + i]);
  }
  // The offset stays put on this failure, so further calls fail the same way.
  if (n > kMaxFrameBody) {
    return std::unexpected(Error{ErrorKind::FrameTooLarge, "frame length " + std::to_string(n) +
                                                               " passes the limit of " +
                                                               std::to_string(kMaxFrameBody)});
  }
  // The subtraction cannot wrap, since a full header was confirmed above. A length of 0 passes and
  // gives an empty body.
  if (available - kFrameHeaderSize < n) return std::optional<std::string>{};
  std::string body = buffer_.substr(offset_ + kFrameHeaderSize, n);
  offset_ += kFrameHeaderSize + n;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return std::optional<std::string>{std::move(body)};
}

// Unread whole frames also count as partial, so drain `next` before asking.
Error FrameReader::finish() const {
  if (partial()) return Error{ErrorKind::Truncated, "the stream ended inside a frame"};
  return Error{ErrorKind::Closed, "end of stream"};
}

}  // namespace zyvra::ipc
