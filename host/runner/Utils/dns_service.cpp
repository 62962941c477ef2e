/*
 * Carries out each DNS query with its own Query object on the utilities' I/O context. The steps
 * are chained by handlers: resolve the server, connect a UDP socket, then send and receive
 * together while one timer bounds the whole exchange. Every outcome these handlers report goes
 * through end(), which lets the first one through and posts the completion to the caller's queue.
 * The handlers hold a shared pointer to the Query, which keeps it alive until the last has run.
 */
#include "Utils/dns_service.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "Utils/io_thread.hpp"

namespace zyvra {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class DNSServiceCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "DNSService"; }
  // The value can be any int, so one outside the enum falls through to the general text.
  std::string message(int value) const override {
    switch (static_cast<DNSServiceError>(value)) {
      case DNSServiceError::connectionNotReady:
        return "connectionNotReady";
      case DNSServiceError::responseNotComplete:
        return "responseNotComplete";
    }
    return "unknown DNSService error";
  }
};

// Enough for any UDP datagram, so a received answer is never cut.
constexpr std::size_t kReceiveBufferSize = 65536;

// One query's state, touched only on the I/O thread; the caller's queue sees only its lines and
// its completion.
class Query : public std::enable_shared_from_this<Query> {
 public:
  Query(std::string host, std::uint16_t port, std::string domain, DNSType type,
        std::shared_ptr<dispatch::Queue> queue, DNSService::Completion completion,
        std::chrono::milliseconds answerTimeout)
      : io_(utilitiesIoContext()),
        resolver_(io_),
        socket_(io_),
        timer_(io_),
        host_(std::move(host)),
        port_(port),
        domain_(std::move(domain)),
        type_(type),
        queue_(std::move(queue)),
        completion_(std::move(completion)),
        answerTimeout_(answerTimeout) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    asio::post(io_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    stateLine("preparing");
    // Set before resolving starts, so the bound covers name lookup and answer together, not each
    // of them.
    timer_.expires_after(answerTimeout_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // Cancelling the timer in end() also runs this handler, with an error; there is nothing left
      // to do then.
      if (ec) return;
      // ready_ tells how far the query got: before a socket was connected the server counts as not
      // reachable, afterwards the answer is what is missing.
      self->end(std::nullopt, self->ready_ ? DNSServiceError::responseNotComplete
                                           : DNSServiceError::connectionNotReady);
    });
    resolver_.async_resolve(
        host_, std::to_string(port_), udp::resolver::numeric_service,
        [self = shared_from_this()](const boost::system::error_code& ec,
                                    const udp::resolver::results_type& results) {
          self->resolved(ec, results);
        });
  }

  void resolved(const boost::system::error_code& ec, const udp::resolver::results_type& results) {
    // The timer may have ended the query while this handler was already queued; going on would
    // open a socket after end() had closed everything.
    if (ended_) return;
    if (!ec) {
      // Takes the first address that connects, so a server with an IPv6 address but no route to it
      // can still be reached over IPv4.
      for (const auto& entry : results) {
        if (connect(entry.endpoint())) return ready();
      }
    }
    stateLine("waiting");
    end(std::nullopt, DNSServiceError::connectionNotReady);
  }

  // A connected UDP socket; connecting only picks the route, so it fails at once without one.
  bool connect(const udp::endpoint& endpoint) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    boost::system::error_code ec;
    socket_.assign(endpoint.protocol(), fd, ec);
    // The socket object owns fd only once assign succeeds; until then it has to be closed by hand.
    if (ec) {
      ::close(fd);
      return false;
    }
    socket_.connect(endpoint, ec);
    // Closing makes the socket object free for the next endpoint, as assign fails on an open one.
    // The call overwrites ec, so the result is taken from is_open().
    if (ec) socket_.close(ec);
    return socket_.is_open();
  }

  void ready() {
    ready_ = true;
    // Kept in a member because async_send does not copy the bytes; they must stay in place until
    // its handler runs.
    request_ = DNSService::queryMessage(domain_, type_).serialize();
    socket_.async_send(asio::buffer(request_),
                       [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                         // A successful send decides nothing; the receive or the timer ends the
                         // query.
                         if (ec) self->end(std::nullopt, ec);
                       });
    // The receive starts at once, without waiting for the send to finish.
    buffer_.resize(kReceiveBufferSize);
    // Must come after the resize, since the operation keeps a pointer into the vector; buffer_ is
    // not resized again.
    socket_.async_receive(asio::buffer(buffer_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      size_t size) { self->received(ec, size); });
  }

  void received(const boost::system::error_code& ec, std::size_t size) {
    if (ec) return end(std::nullopt, ec);
    if (size == 0) return end(std::nullopt, DNSServiceError::responseNotComplete);
    // Only the size bytes received are decoded, not the whole buffer.
    end(DNSRR::deserialize(std::span<const std::uint8_t>(buffer_.data(), size)), {});
  }

  // The first end wins; what completes later (the receive after a send error, the timer) is
  // dropped.
  void end(std::optional<DNSRR> answer, std::error_code error) {
    if (ended_) return;
    // Set before the cancellations, so the handlers they set off find the query already ended.
    ended_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    socket_.close(ignored);
    // Moving the completion out is fine because ended_ lets this line run once per query.
    queue_->async([completion = std::move(completion_), answer = std::move(answer), error] {
      completion(answer, error);
    });
  }

  void stateLine(const char* line) {
    // Captures the bare pointer, so line must outlive the queued job; the callers pass string
    // literals.
    queue_->async([line] {
      std::printf("%s\n", line);
      std::fflush(stdout);
    });
  }

  // Declared first because members are initialised in this order and the resolver, socket and
  // timer are built from it.
  asio::io_context& io_;
  udp::resolver resolver_;
  udp::socket socket_;
  asio::steady_timer timer_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string domain_;
  const DNSType type_;
  const std::shared_ptr<dispatch::Queue> queue_;
  DNSService::Completion completion_;
  const std::chrono::milliseconds answerTimeout_;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> buffer_;
  bool ready_ = false;
  bool ended_ = false;
};

}  // namespace

const std::error_category& dnsServiceCategory() {
  // One shared instance, because error categories are compared by address.
  static const DNSServiceCategory category;
  return category;
}

namespace DNSService {

DNSRR queryMessage(const std::string& domain, DNSType type) {
  DNSRR rr;
  rr.ID = kQueryID;
  rr.RD = true;
  // The 1 is the Internet class.
  rr.Questions.push_back({domain, rawValue(type), 1});
  return rr;
}

void query(std::string host, std::uint16_t port, std::string domain, DNSType type,
           std::shared_ptr<dispatch::Queue> queue, Completion completion) {
  query(std::move(host), port, std::move(domain), type, std::move(queue), std::move(completion),
        kAnswerTimeout);
}

void query(std::string host, std::uint16_t port, std::string domain, DNSType type,
           std::shared_ptr<dispatch::Queue> queue, Completion completion,
           std::chrono::milliseconds answerTimeout) {
  // Checked on the caller's thread, so a bad argument throws here before any work is posted.
  if (!queue) throw std::invalid_argument("DNSService::query needs a queue");
  if (!completion) throw std::invalid_argument("DNSService::query needs a completion");
  // This pointer is gone when the statement ends; the handler posted by start() then keeps the
  // query alive.
  std::make_shared<Query>(std::move(host), port, std::move(domain), type, std::move(queue),
                          std::move(completion), answerTimeout)
      ->start();
}

}  // namespace DNSService

}  // namespace zyvra
