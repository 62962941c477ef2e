/*
 * Checks a descriptor from the general to the specific and duplicates it last, so no refusal
 * leaves a copy behind to close.
 */
#include "hub/tun_fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarvonic::hub {

namespace {
// The copy never takes the place of standard input, output or error.
constexpr int kLowestCopy = 3;

std::unexpected<Error> refuse(int fd, std::string why) {
  return fail(ErrorKind::InvalidInput, fmt::format("tun_fd {} {}", fd, why));
}
}  // namespace

Result<int> adopt_tun_fd(int fd) {
  if (fd < 0) return refuse(fd, "is not a descriptor");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("tun_fd {} is not open", fd)));
  }
  if (!S_ISCHR(st.st_mode)) return refuse(fd, "is not a tun device");
  ifreq ifr{};
  // The request fails on other character devices, such as /dev/null; a tap interface answers it,
  // but without IFF_TUN.
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_TUN) == 0) {
    return refuse(fd, "is not a tun device");
  }
  // Takes the lowest free number from 3 up, closed on exec. The copy shares the open file
  // description, so status flags such as O_NONBLOCK apply to both descriptors.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestCopy);
  if (copy < 0) {
    return fail(Error::from_errno(errno).context(fmt::format("tun_fd {} can't be duplicated", fd)));
  }
  return copy;
}

}  // namespace tarvonic::hub
