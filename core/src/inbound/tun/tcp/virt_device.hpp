#pragma once

#include <cstdint>
#include <memory>
#include <span>

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
}

#include "inbound/tun/packet_queue.hpp"
#include "session/address.hpp"

namespace tarvonic::inbound::tun::tcp {

// lwIP as Debian builds it: its own timer thread and one core lock for the whole process, started
// on first use. Its threads and lock do not survive a fork: a forked child cannot use the stack.
void ensure_lwip_started();

// Holds lwIP's core lock; every call into lwIP happens under it.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

ip_addr_t to_lwip(const boost::asio::ip::address& addr);

// The one network device the stack sees: frames from the tun go in, packets the stack emits go to
// the device send queue. Raw IP, no link layer; addresses 0.0.0.1/0 and ::1 with the routes
// through them, so every destination is on it. Construct and destroy under the core lock.
class VirtDevice {
 public:
  VirtDevice(std::uint32_t mtu, std::shared_ptr<PacketQueue> out);
  ~VirtDevice();
  VirtDevice(const VirtDevice&) = delete;
  VirtDevice& operator=(const VirtDevice&) = delete;

  netif* interface() { return &netif_; }

  // Hands one frame to the stack as its IP layer would, whatever the destination address: TCP to
  // the TCP input, ICMP and ICMPv6 to theirs. Frames with a bad IPv4 header checksum, fragments,
  // IPv6 extension headers and other protocols are dropped. Under the core lock.
  void input(std::span<const std::uint8_t> frame);

  // While set on a thread, everything the stack emits on it goes to this device: a reset for a
  // segment that matches no connection is routed by lwIP to the first interface, which need not
  // be ours when a process runs several stacks.
  static void set_current(VirtDevice* device);

 private:
  static err_t init(netif* nif);
  static err_t output4(netif* nif, pbuf* p, const ip4_addr_t* dst);
  static err_t output6(netif* nif, pbuf* p, const ip6_addr_t* dst);
  err_t transmit(pbuf* p);

  std::uint32_t mtu_;
  std::shared_ptr<PacketQueue> out_;
  netif netif_{};
};

}  // namespace tarvonic::inbound::tun::tcp
