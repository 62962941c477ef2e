#pragma once

// The core tests' trojanx relay and a page server in a peer namespace of the test's own, joined
// to the test's namespace by veths: what the end-to-end tests of the tunnel reach through the
// core. The page server listens on the peer's own loopback; the relay stands for it by name.

#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/daemon_manager_support.hpp"

namespace zyvra::testing {

class RelayPeerFolders : public DaemonManagerFolders {
 public:
  static constexpr std::string_view kName = "web.test";
  static constexpr std::string_view kPage = "served behind the relay\n";
  // The page server's port on the peer namespace's own loopback, which nothing else shares.
  static constexpr std::string_view kPagePort = "8080";
  static constexpr std::string_view kRelayAddress = "10.77.1.2";
  static constexpr std::string_view kRelaySni = "relay.test";

 protected:
  // The peer namespace, named after `role` and the pid; false when it cannot be made.
  bool makePeer(const std::string& role) {
    peer_.emplace(role, dir_.path());
    return peer_->ready();
  }

  // A veth from this namespace (`local`, .1 of `subnet`) to the peer's (`remote`, .2).
  bool joinPeer(const std::string& local, const std::string& remote, const std::string& subnet) {
    return peer_->ok({"ip", "link", "add", local, "type", "veth", "peer", "name", remote, "netns",
                      peer_->name()}) &&
           peer_->ok({"ip", "addr", "add", subnet + ".1/24", "dev", local}) &&
           peer_->ok({"ip", "link", "set", local, "up"}) &&
           peer_->ok(peer_->exec({"ip", "addr", "add", subnet + ".2/24", "dev", remote})) &&
           peer_->ok(peer_->exec({"ip", "link", "set", remote, "up"}));
  }

  // The page server and the relay, on kRelayAddress with `password`, in the peer namespace; the
  // relay's port, none on failure.
  std::optional<std::uint16_t> startPeers(std::string_view password) {
    return startPeersWith({"--password", std::string(password)});
  }
  // The same with a relay that takes every token of a back end's tokens file.
  std::optional<std::uint16_t> startPeersTakingTokens(const std::filesystem::path& tokens) {
    return startPeersWith({"--passwords", tokens.string()});
  }

  std::string relayFile(const std::string& name) const {
    return (dir_.path() / ("relay." + name)).string();
  }
  // The relay's own certificate, self-signed.
  std::string relayCertificate() const { return (dir_.path() / "cert.pem").string(); }
  // What the peers printed, for a failure's message.
  std::string peerOutput() const {
    return ipc::testing::slurp(relayFile("out")) + ipc::testing::slurp(dir_.path() / "pages.out");
  }

  std::optional<daemon::testing::PeerNamespace> peer_;
  std::unique_ptr<ipc::testing::Child> pages_;
  std::unique_ptr<ipc::testing::Child> relay_;

 private:
  std::optional<std::uint16_t> startPeersWith(const std::vector<std::string>& credential) {
    using namespace std::chrono_literals;
    const auto www = dir_.path() / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "page.txt") << kPage;
    pages_ = std::make_unique<ipc::testing::Child>(
        peer_->exec({"python3", "-m", "http.server", std::string(kPagePort), "--bind", "127.0.0.1",
                     "--directory", www.string()}),
        dir_.path() / "pages.out");
    const auto cert = relayCertificate();
    const auto key = (dir_.path() / "key.pem").string();
    if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
              "/CN=" + std::string(kRelaySni), "-addext",
              "subjectAltName=DNS:" + std::string(kRelaySni)})
             .ok()) {
      return std::nullopt;
    }
    std::vector<std::string> argv{"python3",  relayScript(),
                                  "--cert",   cert,
                                  "--key",    key,
                                  "--ready",  relayFile("ready"),
                                  "--log",    relayFile("log"),
                                  "--record", relayFile("record"),
                                  "--listen", std::string(kRelayAddress),
                                  "--alias",  std::string(kName)};
    argv.insert(argv.end(), credential.begin(), credential.end());
    relay_ = std::make_unique<ipc::testing::Child>(peer_->exec(argv), relayFile("out"));
    const bool served = ipc::testing::wait_until(
        [&] {
          return run(peer_->exec({"curl", "-s", "--max-time", "2",
                                  "http://127.0.0.1:" + std::string(kPagePort) + "/page.txt"}))
                     .output == kPage;
        },
        20s);
    if (!served || !ipc::testing::wait_until(
                       [&] { return std::filesystem::exists(relayFile("ready")); }, 20s)) {
      return std::nullopt;
    }
    const auto ports =
        nlohmann::json::parse(ipc::testing::slurp(relayFile("ready")), nullptr, false);
    if (!ports.is_object() || !ports.contains("tcp")) return std::nullopt;
    return ports["tcp"].get<std::uint16_t>();
  }

  static std::string relayScript() {
    return std::string(TARVONIC_SOURCE_DIR) + "/core/tests/peers/trojanx/relay.py";
  }
};

}  // namespace zyvra::testing
