/*
 * Moves the rest of a one-way TCP transfer through a kernel pipe, without copying the bytes into
 * user memory. The caller asks can_splice first, then splice_to_end loops: it fills the pipe from
 * the source, drains it fully into the destination and yields to other tasks. When a socket is not
 * ready, the coroutine waits on it through asio. Throughout, failed_on names the stream to blame
 * if the coroutine returns an error.
 */
#include "dispatcher/splice_copy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>

#include "dispatcher/relay.hpp"

namespace tarvonic::dispatcher {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A pipe holds 64 KiB unless told otherwise, and one splice moves at most what it holds: a
// larger pipe moves a fast stream in fewer calls. Its size counts against the user's pipe
// allowance (pipe-user-pages-soft), so it stays modest; where it is refused, 64 KiB it is.
constexpr std::size_t kDefaultPipe = 64 * 1024;
constexpr int kWantedPipe = 256 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // The kernel may round the size up and returns what it really set; a refusal returns -1 and
    // the default capacity stands.
    const int size = ::fcntl(fds_[1], F_SETPIPE_SZ, kWantedPipe);
    if (size > 0) capacity_ = static_cast<std::size_t>(size);
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  std::size_t capacity() const { return capacity_; }

 private:
  int fds_[2];
  std::size_t capacity_ = kDefaultPipe;
};

// The splice calls need the sockets non-blocking in the descriptor itself.
bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The same error that asio gives a cancelled wait, so callers see one kind of cancellation
// wherever it is noticed.
Error cancelled() { return Error::from_code(make_error_code(asio::error::operation_aborted)); }

}  // namespace

// Both streams must expose a bare socket. A splice into a socket whose peer has closed raises
// SIGPIPE, and unlike send it has no flag to suppress that, so under the default action the
// process would die. Passing a null new action to sigaction only reads the current one.
bool can_splice(outbound::ProxyStream& from, outbound::ProxyStream& to) {
  if (from.plain_socket() == nullptr || to.plain_socket() == nullptr) return false;
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0) return false;
  return current.sa_handler != SIG_DFL;
}

asio::awaitable<Result<std::uint64_t>> splice_to_end(outbound::ProxyStream& from,
                                                     outbound::ProxyStream& to,
                                                     const outbound::ProxyStream*& failed_on) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  tcp::socket& in = *from.plain_socket();
  tcp::socket& out = *to.plain_socket();
  // The destination is blamed by default, pipe failures included; failed_on points to the source
  // only around operations on the source.
  failed_on = &to;
  Pipe pipe;
  if (!pipe.ok()) co_return fail(Error::from_errno(errno));
  if (!make_non_blocking(in.native_handle())) {
    failed_on = &from;
    co_return fail(Error::from_errno(errno));
  }
  if (!make_non_blocking(out.native_handle())) co_return fail(Error::from_errno(errno));
  const auto ex = co_await asio::this_coro::executor;
  std::uint64_t total = 0;
  for (;;) {
    // Other tasks of the worker get their turn between pieces, and a cancellation is seen
    // even while the source never runs dry.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return fail(cancelled());
    }
    const ssize_t n = ::splice(in.native_handle(), nullptr, pipe.write_end(), nullptr,
                               pipe.capacity(), kSpliceFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_on = &from;
      // The pipe is empty at this point, as the inner loop drains every piece, so EAGAIN means
      // that the source has nothing to read yet.
      if (errno != EAGAIN) co_return fail(Error::from_errno(errno));
      auto [ec] = co_await in.async_wait(tcp::socket::wait_read, kAwait);
      if (ec) co_return fail(Error::from_code(ec));
      failed_on = &to;
      continue;
    }
    // The source has ended its sending. Flushing and half-closing the destination are left to the
    // caller.
    if (n == 0) co_return total;
    from.moved(static_cast<std::size_t>(n), 0);
    auto pending = static_cast<std::size_t>(n);
    // A socket may accept less than the pipe holds: of 100000 bytes, a first call that moves 60000
    // leaves 40000 pending for the next. Leaving early would strand those bytes in the pipe.
    while (pending > 0) {
      const ssize_t m =
          ::splice(pipe.read_end(), nullptr, out.native_handle(), nullptr, pending, kSpliceFlags);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return fail(Error::from_errno(errno));
        auto [ec] = co_await out.async_wait(tcp::socket::wait_write, kAwait);
        if (ec) co_return fail(Error::from_code(ec));
        continue;
      }
      if (m == 0) co_return fail(ErrorKind::WriteZero, std::string(kWriteZeroText));
      to.moved(0, static_cast<std::size_t>(m));
      pending -= static_cast<std::size_t>(m);
    }
    total += static_cast<std::uint64_t>(n);
    co_await asio::post(ex, asio::use_awaitable);
  }
}

}  // namespace tarvonic::dispatcher
