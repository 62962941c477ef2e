/*
 * Answers DNS requests through a chain of links that build a reply from local data or hand the
 * request on towards the resolver. The hosts and fake-IP links keep their decision in own_answer,
 * which both handle and answer_now call, so the waiting and the immediate path give the same
 * reply. The name server link does not override answer_now, so a request that gets that far yields
 * nothing there and has to go through handle.
 */
#include "app/dns/handles.hpp"

#include <chrono>

#include "dravik-tracing/log.hpp"

namespace tarvonic::app::dns {

namespace asio = boost::asio;
using tarvonic::dns::Message;
using tarvonic::dns::Name;
using tarvonic::dns::Record;
using tarvonic::dns::RecordType;

namespace {

// A client that honours the TTL keeps a fake address for one second and then asks again.
constexpr std::uint32_t kFakeIpTtl = 1;
constexpr std::string_view kResolveEmpty = "resolve empty";

// The core vouches for no signature, so its own answers never claim authenticated data.
Message response_of(const Message& request) {
  // Starting from a copy keeps the id and the question, by which the client matches the reply to
  // its query.
  Message m = request;
  m.header.response = true;
  m.header.opcode = tarvonic::dns::OpCode::Query;
  m.header.rcode = tarvonic::dns::ResponseCode::NoError;
  m.header.recursion_available = true;
  m.header.authentic_data = false;
  return m;
}

// Removes every trailing dot: "example.com." becomes "example.com" and "." becomes an empty
// string.
std::string trim_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

Message hosts_answer(const Message& request, Record record) {
  Message m = response_of(request);
  m.header.authoritative = true;
  m.header.recursion_desired = true;
  m.answers.push_back(std::move(record));
  return m;
}

// Unlike hosts_answer, this leaves the authoritative bit as the request had it.
Message fake_ip_answer(const Message& request, Record record) {
  Message m = response_of(request);
  m.header.recursion_desired = true;
  m.answers.push_back(std::move(record));
  return m;
}

// NoError without records says that the name has no data of this type, not that the name is
// missing, so the client can still use its other questions.
Message empty_answer(const Message& request) {
  Message m = response_of(request);
  m.header.authoritative = true;
  m.answers.clear();
  return m;
}

namespace {

// Failed answers and answers without a question are not logged. The name and type come from the
// answer, not from the request.
void trace_answer(const Result<Message>& answer, std::chrono::steady_clock::time_point start) {
  if (!answer || answer->queries.empty()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  const auto& q = answer->queries.front();
  TV_TRACE(kChainTarget, "DNS lookup {} {} response ({}ms): {}", tarvonic::dns::type_name(q.type),
           q.name.to_text(), ms, tarvonic::dns::debug_records(answer->answers));
}

constexpr std::string_view kNoServerHandle = "couldn't find any server handle";
constexpr std::string_view kNoHandle = "couldn't find any handle to process dns message";

}  // namespace

asio::awaitable<Result<Message>> TraceHandle::handle(const Message& request) {
  auto start = std::chrono::steady_clock::now();
  if (!inner_) co_return fail(ErrorKind::Other, std::string(kNoServerHandle));
  auto answer = co_await inner_->handle(request);
  trace_answer(answer, start);
  co_return answer;
}

std::optional<Result<Message>> TraceHandle::answer_now(const Message& request) {
  auto start = std::chrono::steady_clock::now();
  if (!inner_) return fail(ErrorKind::Other, std::string(kNoServerHandle));
  auto answer = inner_->answer_now(request);
  // No value means that the request still needs handle, which logs it then.
  if (answer) trace_answer(*answer, start);
  return answer;
}

// Looks at the first question only, and the caller must have checked that there is one. A wrong
// class or type, an unlisted name or a missing address family all give nothing, which sends the
// request to the next link.
std::optional<Message> HostsHandle::own_answer(const Message& request) const {
  const auto& q = request.queries.front();
  bool address_question = q.type == RecordType::A || q.type == RecordType::AAAA;
  if (q.dns_class == tarvonic::dns::DnsClass::IN && address_question && hosts_) {
    const HostsTable::Entry* entry = nullptr;
    const auto& labels = q.name.labels();
    // The root has no labels, so the empty test must come before back().
    if (labels.empty() || labels.back().back() != '.') {
      // The table's key does not depend on the final dot, so the question's name serves as is.
      entry = hosts_->find(q.name);
    } else {
      // A last label that ends in a dot loses it with the final dot of the text form.
      auto name = Name::from_text(trim_dots(q.name.to_text()));
      if (!name) {
        TV_TRACE(kChainTarget, "couldn't DNS lookup {} {} with Hosts file: {}",
                 tarvonic::dns::type_name(q.type), q.name.to_text(), name.error().text());
      } else {
        entry = hosts_->find(*name);
      }
    }
    if (entry != nullptr) {
      // A name listed only with IPv4 addresses has an entry whose aaaa is empty, so its AAAA
      // question goes on down the chain.
      const auto& records = q.type == RecordType::A ? entry->a : entry->aaaa;
      if (!records.empty()) {
        TV_TRACE(kChainTarget, "DNS lookup {} {} with Hosts file", tarvonic::dns::type_name(q.type),
                 q.name.to_text());
        // One record is returned even if the file lists several; the first line wins.
        return hosts_answer(request, records.front());
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<Message>> HostsHandle::handle(const Message& request) {
  // This check must come before own_answer, which reads the first question unchecked.
  if (request.queries.empty()) co_return fail(ErrorKind::InvalidData, std::string(kResolveEmpty));
  if (auto own = own_answer(request)) co_return std::move(*own);
  if (!next_) co_return fail(ErrorKind::Other, std::string(kNoHandle));
  co_return co_await next_->handle(request);
}

std::optional<Result<Message>> HostsHandle::answer_now(const Message& request) {
  if (request.queries.empty()) return fail(ErrorKind::InvalidData, std::string(kResolveEmpty));
  if (auto own = own_answer(request)) return std::move(*own);
  if (!next_) return fail(ErrorKind::Other, std::string(kNoHandle));
  return next_->answer_now(request);
}

// Needs at least one question, as in HostsHandle. The class is not looked at, and the host keeps
// its letter case, so two spellings are two hosts to the pool.
std::optional<Message> FakeIpHandle::own_answer(const Message& request) const {
  const auto& q = request.queries.front();
  std::string host = trim_dots(q.name.to_text());
  const auto& filter = pool_->filter();
  // A name found by the filter gets no fake address. The test stands before the switch, so it
  // exempts the name for all question types.
  if (filter && filter->search(host).has_value()) return std::nullopt;
  switch (q.type) {
    case RecordType::A: {
      TV_DEBUG(kChainTarget, "DNS lookup {} {} with FakeIP", tarvonic::dns::type_name(q.type),
               q.name.to_text());
      auto ip = pool_->lookup(std::move(host));
      // The record carries the name as asked, not the trimmed host, so it matches the question.
      return fake_ip_answer(request, Record::a(q.name, kFakeIpTtl, ip));
    }
    // Real replies could lead the client past the pool, as HTTPS and SVCB records may carry
    // address hints too. The empty reply leaves it the A question.
    case RecordType::AAAA:
    case RecordType::HTTPS:
    case RecordType::SVCB:
      return empty_answer(request);
    default:
      return std::nullopt;
  }
}

asio::awaitable<Result<Message>> FakeIpHandle::handle(const Message& request) {
  if (request.queries.empty()) co_return fail(ErrorKind::InvalidData, std::string(kResolveEmpty));
  if (auto own = own_answer(request)) co_return std::move(*own);
  if (!next_) co_return fail(ErrorKind::InvalidData, std::string(kResolveEmpty));
  co_return co_await next_->handle(request);
}

std::optional<Result<Message>> FakeIpHandle::answer_now(const Message& request) {
  if (request.queries.empty()) return fail(ErrorKind::InvalidData, std::string(kResolveEmpty));
  if (auto own = own_answer(request)) return std::move(*own);
  if (!next_) return fail(ErrorKind::InvalidData, std::string(kResolveEmpty));
  return next_->answer_now(request);
}

asio::awaitable<Result<Message>> NameServerHandle::handle(const Message& request) {
  if (request.queries.empty()) co_return fail(ErrorKind::InvalidData, std::string(kResolveEmpty));
  const auto& q = request.queries.front();
  // AAAA is settled without asking the resolver.
  if (q.type == RecordType::AAAA) co_return empty_answer(request);
  TV_TRACE(kChainTarget, "DNS lookup {} {} with {}", tarvonic::dns::type_name(q.type),
           q.name.to_text(), resolver_.debug());
  co_return co_await resolver_.send(request);
}

}  // namespace tarvonic::app::dns
