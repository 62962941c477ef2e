#include "inbound/tun/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "inbound/tun/ip_packet.hpp"

namespace tarvonic::inbound::tun {

namespace {

constexpr const char* kCloneDevice = "/dev/net/tun";

// The kernel's offload header before each packet (its own header for it does not compile as
// C++), in the byte order of this machine, which a device of ours keeps.
struct OffloadHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(OffloadHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kSegmentTcp4 = 1;
// The offload header this code writes; a device handed in with a longer one is padded with
// zeros, which the kernel reads as nothing more to say.
constexpr std::size_t kMaxOffloadHeader = 64;
constexpr std::array<std::uint8_t, kMaxOffloadHeader> kNoOffload{};

// A device whose packets carry an offload header: the kernel may then hand us a TCP/IPv4 packet
// of many segments at once, its checksum left for us to complete, and we may give it such
// packets to cut up. 0 when the device has no such header.
std::size_t offload_header(int fd, short flags) {
  if ((flags & IFF_VNET_HDR) == 0) return 0;
  int len = 0;
  if (::ioctl(fd, TUNGETVNETHDRSZ, &len) < 0 || len < static_cast<int>(sizeof(OffloadHeader)) ||
      len > static_cast<int>(kMaxOffloadHeader)) {
    return 0;
  }
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0) return 0;
  return static_cast<std::size_t>(len);
}

// The kernel left the checksum from `start` to the end for us, with the pseudo-header's sum in
// its field already: the sum goes into the field, as a device would put it.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  std::uint16_t sum = checksum_finish(checksum_add(0, packet.subspan(start)));
  store_be16(packet.data() + start + offset, sum);
  return true;
}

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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("create tun device"));
  }
  int header_len = sizeof(OffloadHeader);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &header_len) < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("set tun offload header"));
  }
  std::size_t offload = offload_header(fd, ifr.ifr_flags);
  if (offload == 0) {
    ::close(fd);
    return fail(ErrorKind::Other, "tun device offload header not supported");
  }
  return TunDevice(fd, std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ)), offload);
}

Result<TunDevice> TunDevice::from_fd(int fd) {
  if (fd < 0) return fail(Error::from_errno(errno == 0 ? EBADF : errno));
  ifreq ifr{};
  std::string name;
  std::size_t header_len = 0;
  if (::ioctl(fd, TUNGETIFF, &ifr) == 0) {
    name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    header_len = offload_header(fd, ifr.ifr_flags);
    // A header we cannot use would be read as part of every packet.
    if (header_len == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0) {
      return fail(ErrorKind::InvalidInput, "tun device offload header not supported");
    }
  }
  return TunDevice(fd, std::move(name), header_len);
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      offload_header_len_(other.offload_header_len_) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    offload_header_len_ = other.offload_header_len_;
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
  std::array<std::uint8_t, kMaxOffloadHeader> header;
  std::array<iovec, 2> iov{iovec{header.data(), offload_header_len_},
                           iovec{buf.data() + kFramePrefixLen, buf.size() - kFramePrefixLen}};
  ssize_t n = ::readv(fd_, iov.data(), 2);
  if (n < 0) return fail(Error::from_errno(errno));
  if (static_cast<std::size_t>(n) <= offload_header_len_) return std::size_t{0};
  n -= static_cast<ssize_t>(offload_header_len_);
  if (offload_header_len_ != 0) {
    OffloadHeader h;
    std::memcpy(&h, header.data(), sizeof h);
    auto packet = buf.subspan(kFramePrefixLen, static_cast<std::size_t>(n));
    // A checksum said to lie outside the packet cannot be made good: the packet goes unread.
    if ((h.flags & kNeedsChecksum) != 0 &&
        !complete_checksum(packet, h.csum_start, h.csum_offset)) {
      return std::size_t{0};
    }
  }
  write_frame_prefix(buf.first<kFramePrefixLen>(), buf[kFramePrefixLen]);
  return static_cast<std::size_t>(n) + kFramePrefixLen;
}

Result<std::size_t> TunDevice::write_frame(std::span<const std::uint8_t, kFramePrefixLen>,
                                           std::span<const std::uint8_t> packet) {
  if (packet.empty()) return fail(ErrorKind::InvalidInput, "tun frame too short");
  std::array<iovec, 2> iov{iovec{const_cast<std::uint8_t*>(kNoOffload.data()), offload_header_len_},
                           iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  ssize_t n = ::writev(fd_, iov.data(), 2);
  if (n < 0) return fail(Error::from_errno(errno));
  auto written = static_cast<std::size_t>(n) - std::min(offload_header_len_, std::size_t(n));
  return written + kFramePrefixLen;
}

Result<std::size_t> TunDevice::write_segments(std::span<const iovec> pieces,
                                              std::size_t ip_header_len, std::size_t header_len,
                                              std::size_t segment_size) {
  if (!joins_segments()) return fail(ErrorKind::Unsupported, "tun device does not join segments");
  std::array<iovec, kMaxPacketPieces + 1> iov;
  if (pieces.size() > kMaxPacketPieces) {
    return fail(ErrorKind::InvalidInput, "too many pieces for one tun packet");
  }
  std::array<std::uint8_t, kMaxOffloadHeader> header{};
  OffloadHeader h;
  h.flags = kNeedsChecksum;
  h.gso_type = kSegmentTcp4;
  h.hdr_len = static_cast<std::uint16_t>(header_len);
  h.gso_size = static_cast<std::uint16_t>(segment_size);
  h.csum_start = static_cast<std::uint16_t>(ip_header_len);
  h.csum_offset = 16;  // the TCP checksum field
  std::memcpy(header.data(), &h, sizeof h);
  iov[0] = iovec{header.data(), offload_header_len_};
  std::copy(pieces.begin(), pieces.end(), iov.begin() + 1);
  ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(pieces.size() + 1));
  if (n < 0) return fail(Error::from_errno(errno));
  return static_cast<std::size_t>(n) - std::min(offload_header_len_, std::size_t(n));
}

}  // namespace tarvonic::inbound::tun
