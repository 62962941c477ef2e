/*
 * Tests a local port by binding a throwaway TCP listener to it, and finds free ones by testing
 * random candidates; a result holds only for the moment of the probe, since the listener is closed
 * before the caller gets the port.
 */
#include "config/core_config/network_utils.hpp"

#include <QHostAddress>
#include <QTcpServer>
#include <random>

namespace appcore::config {

bool NetworkUtils::checkPortEnable(std::int64_t port) {
  if (port < 0 || port > 65535) return false;
  QTcpServer probe;
  const bool bound = probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
  probe.close();
  return bound;
}

std::vector<std::int64_t> NetworkUtils::getAvailablePorts(int count,
                                                          const std::set<std::int64_t>& exclude) {
  std::vector<std::int64_t> ports;
  std::set<std::int64_t> taken = exclude;
  for (int draw = 0; static_cast<int>(ports.size()) < count; ++draw) {
    // Rejected candidates count as draws too, so a crowded range ends in an exception rather than
    // an endless loop.
    if (draw == kMaxDraws) throw PortSearchError("no free local port found");
    std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> pick(kFirstCandidate, kLastCandidate);
    const std::int64_t candidate = pick(generator);
    // The two ports serve two listeners, so one pair never holds the same port twice.
    if (taken.contains(candidate) || !checkPortEnable(candidate)) continue;
    taken.insert(candidate);
    ports.push_back(candidate);
  }
  return ports;
}

}  // namespace appcore::config
