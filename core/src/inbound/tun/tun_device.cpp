#include "inbound/tun/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvonic::inbound::tun {

namespace {

constexpr const char* kCloneDevice = "/dev/net/tun";

// "utun0" asks for any free unit, as unit 0 does on the original platform.
std::string kernel_name_pattern(std::string_view requested) {
  if (requested.empty() || requested == "utun0") return "utun%d";
  return std::string(requested);
}

}  // namespace

void write_frame_prefix(std::span<std::uint8_t, kFramePrefixLen> out, std::uint8_t first_byte) {
  std::uint32_t family = (first_byte >> 4) == 6 ? kFamilyInet6 : kFamilyInet;
  out[0] = static_cast<std::uint8_t>(family >> 24);
  out[1] = static_cast<std::uint8_t>(family >> 16);
  out[2] = static_cast<std::uint8_t>(family >> 8);
  out[3] = static_cast<std::uint8_t>(family);
}

Result<TunDevice> TunDevice::create(std::string_view requested_name) {
  std::string pattern = kernel_name_pattern(requested_name);
  if (pattern.size() >= IFNAMSIZ) return fail(ErrorKind::InvalidInput, "tun device name too long");
  int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("create tun device"));
  }
  return TunDevice(fd, std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ)));
}

Result<TunDevice> TunDevice::from_fd(int fd) {
  if (fd < 0) return fail(Error::from_errno(errno == 0 ? EBADF : errno));
  ifreq ifr{};
  std::string name;
  if (::ioctl(fd, TUNGETIFF, &ifr) == 0)
    name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  return TunDevice(fd, std::move(name));
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

int TunDevice::release() { return std::exchange(fd_, -1); }

int TunDevice::mtu() const {
  if (name_.empty()) return kDefaultMtu;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kDefaultMtu;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), std::min(name_.size(), std::size_t{IFNAMSIZ - 1}));
  int mtu = kDefaultMtu;
  if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) mtu = ifr.ifr_mtu;
  ::close(s);
  return mtu;
}

Result<void> TunDevice::set_nonblocking() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(Error::from_errno(errno));
  }
  return {};
}

Result<std::size_t> TunDevice::read_frame(std::span<std::uint8_t> buf) {
  if (buf.size() <= kFramePrefixLen)
    return fail(ErrorKind::InvalidInput, "tun read buffer too small");
  ssize_t n = ::read(fd_, buf.data() + kFramePrefixLen, buf.size() - kFramePrefixLen);
  if (n < 0) return fail(Error::from_errno(errno));
  if (n == 0) return std::size_t{0};
  write_frame_prefix(buf.first<kFramePrefixLen>(), buf[kFramePrefixLen]);
  return static_cast<std::size_t>(n) + kFramePrefixLen;
}

Result<std::size_t> TunDevice::write_frame(std::span<const std::uint8_t, kFramePrefixLen>,
                                           std::span<const std::uint8_t> packet) {
  if (packet.empty()) return fail(ErrorKind::InvalidInput, "tun frame too short");
  ssize_t n = ::write(fd_, packet.data(), packet.size());
  if (n < 0) return fail(Error::from_errno(errno));
  return static_cast<std::size_t>(n) + kFramePrefixLen;
}

}  // namespace tarvonic::inbound::tun
