/*
 * Decides whether the user at the other end of a socket may be served. The kernel supplies the
 * peer's ids, and the uid passes if it is root's, the process's own, or listed in a file of one
 * decimal uid a line. A list that can't be opened, fails its checks or can't be read counts as
 * empty, so failures narrow access.
 */
#include "zyvra/ipc/peer_check.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "socket_util.hpp"

namespace zyvra::ipc {

namespace {

// The file is a short list; anything longer is not one the installer wrote.
constexpr std::size_t kMaxAllowedUidsFile = 64 * 1024;

// Cuts spaces, tabs and the carriage return of CRLF files; a blank line becomes empty. For "
// 1000\r", b is 1 and e is 4, which leaves four characters.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

// The kernel recorded these ids when the connection was made, so they do not come from anything
// the peer sends.
Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(Error::from_errno("getsockopt SO_PEERCRED", errno));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::set<uid_t> read_allowed_uids(const std::filesystem::path& file) {
  std::set<uid_t> uids;
  // No symlinks and no waiting on a FIFO: the checks below are on the file itself.
  tarvonic::common::UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return uids;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxAllowedUidsFile) {
    return uids;
  }
  std::string text;
  char buf[4096];
  // The file may grow after fstat, so the size is held to the limit again while reading.
  while (text.size() <= kMaxAllowedUidsFile) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxAllowedUidsFile) return {};

  std::string_view rest = text;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.empty()) continue;
    uid_t uid = 0;
    // The whole line must be the number: "12x" stops early, "-1" has no digits at its start, and
    // 4294967296 does not fit uid_t. Such lines are skipped and the rest still count.
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
    // (uid_t)-1 is "no uid" to the kernel.
    if (ec == std::errc{} && end == line.data() + line.size() && uid != static_cast<uid_t>(-1)) {
      uids.insert(uid);
    }
  }
  return uids;
}

// The list is read anew on each call that gets that far, so an edit takes effect without a
// restart.
bool peer_allowed(uid_t uid, const std::filesystem::path& file) {
  return uid == 0 || uid == ::geteuid() || read_allowed_uids(file).contains(uid);
}

}  // namespace zyvra::ipc
