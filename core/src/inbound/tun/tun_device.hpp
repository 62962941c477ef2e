#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvonic::inbound::tun {

// Address families of the 4-byte frame prefix that the tun inbound speaks (big-endian).
inline constexpr std::uint32_t kFamilyInet = 2;
inline constexpr std::uint32_t kFamilyInet6 = 30;
inline constexpr std::size_t kFramePrefixLen = 4;
inline constexpr int kDefaultMtu = 1500;

// A layer-3 tun device. Frames read from it and written to it carry the 4-byte family prefix;
// the Linux device itself moves bare IP packets, so the prefix is added and removed here.
class TunDevice {
 public:
  // Creates a new device. A requested name "utun0" (unit 0) lets the system pick the next free
  // utun unit; the real name is read back.
  static Result<TunDevice> create(std::string_view requested_name);
  // Takes over a descriptor handed in by the caller; its name is read back when the system
  // tells it, else left empty.
  static Result<TunDevice> from_fd(int fd);

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // The interface MTU; 1500 when the device has no name or the query fails.
  int mtu() const;
  Result<void> set_nonblocking();
  // Gives the descriptor away; the device no longer closes it.
  int release();

  // One frame into buf (prefix and packet); 0 when nothing could be read. Errors as errno. On a
  // device with offload headers a TCP/IPv4 packet may hold many segments (up to 64 KiB); its
  // checksum is complete.
  Result<std::size_t> read_frame(std::span<std::uint8_t> buf);
  // One frame, the prefix apart from the packet so that nothing is copied to join them; the
  // prefix is dropped before the packet reaches the device.
  Result<std::size_t> write_frame(std::span<const std::uint8_t, kFramePrefixLen> prefix,
                                  std::span<const std::uint8_t> packet);

  // Whether the device takes a TCP/IPv4 packet larger than its MTU, to be cut into segments by
  // the kernel: one write for many segments.
  bool joins_segments() const { return offload_header_len_ != 0; }
  // Most pieces one such packet may be given in.
  static constexpr std::size_t kMaxPacketPieces = 128;
  // One such packet, given in pieces (headers first); `header_len` covers its IP and TCP
  // headers, each segment carries `segment_size` payload bytes. Returns the bytes written.
  Result<std::size_t> write_segments(std::span<const iovec> pieces, std::size_t ip_header_len,
                                     std::size_t header_len, std::size_t segment_size);

 private:
  TunDevice(int fd, std::string name, std::size_t offload_header_len = 0)
      : fd_(fd), name_(std::move(name)), offload_header_len_(offload_header_len) {}
  int fd_ = -1;
  std::string name_;
  // The offload header before every packet read or written; 0 when the device has none.
  std::size_t offload_header_len_ = 0;
};

// Writes the prefix for the IP version found in the packet's first byte.
void write_frame_prefix(std::span<std::uint8_t, kFramePrefixLen> out, std::uint8_t first_byte);

}  // namespace tarvonic::inbound::tun
