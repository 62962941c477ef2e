/*
 * Makes the keys and certificates for TLS tests by running openssl while the struct is
 * constructed. The steps build on each other: the CA comes first, then one server key with its
 * request, then two certificates signed from that request, and last the self-signed pair. The
 * first failing step fills `error` and the later ones are skipped, so a test should check ok()
 * before using the paths.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace zyvra::testing {

// Certificates made with the openssl program in `folder`: a test CA, a server certificate it
// signed for localhost and 127.0.0.1, one it signed for another name only, and a self-signed one
// for localhost and 127.0.0.1.
struct TestCertificates {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
  std::filesystem::path selfSignedCert;
  std::filesystem::path selfSignedKey;
  std::filesystem::path otherNameCert;  // for other.test, with serverKey
  std::string error;                    // empty when all were made

  explicit TestCertificates(const std::filesystem::path& folder)
      : caCert(folder / "ca.pem"),
        serverCert(folder / "server.pem"),
        serverKey(folder / "server.key"),
        selfSignedCert(folder / "self.pem"),
        selfSignedKey(folder / "self.key"),
        otherNameCert(folder / "other.pem") {
    const auto caKey = (folder / "ca.key").string();
    const auto request = (folder / "server.csr").string();
    const auto extensions = (folder / "server.ext").string();
    const auto otherExtensions = (folder / "other.ext").string();
    // The names go in through a file because `openssl x509 -req` does not by default take
    // extensions over from the request. The stream is a temporary, so the file is closed before
    // openssl reads it.
    std::ofstream(extensions) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                 "basicConstraints=CA:FALSE\n";
    std::ofstream(otherExtensions) << "subjectAltName=DNS:other.test\nbasicConstraints=CA:FALSE\n";
    // With -nodes the key is stored unencrypted, so openssl does not stop to ask for a passphrase.
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    // The CA flag and keyCertSign mark this certificate as one that may sign others; verifiers
    // refuse an issuer without them.
    run(with(with({"openssl", "req", "-x509"}, key),
             {"-keyout", caKey, "-out", caCert.string(), "-days", "2", "-subj", "/CN=Zyvra Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"}));
    run(with(with({"openssl", "req"}, key),
             {"-keyout", serverKey.string(), "-out", request, "-subj", "/CN=localhost"}));
    run({"openssl", "x509", "-req", "-in", request, "-CA", caCert.string(), "-CAkey", caKey,
         "-CAcreateserial", "-out", serverCert.string(), "-days", "2", "-extfile", extensions});
    // Signed from the same request, so the subject still says localhost. Clients go by the
    // alternative names when there are any, and here that is only other.test, so a connection to
    // localhost fails on the name while the chain is good.
    run({"openssl", "x509", "-req", "-in", request, "-CA", caCert.string(), "-CAkey", caKey,
         "-CAcreateserial", "-out", otherNameCert.string(), "-days", "2", "-extfile",
         otherExtensions});
    // The reverse case: the names fit, but the CA did not sign it, so a client that trusts only
    // the CA refuses the chain.
    run(with(with({"openssl", "req", "-x509"}, key),
             {"-keyout", selfSignedKey.string(), "-out", selfSignedCert.string(), "-days", "2",
              "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}));
  }

  bool ok() const { return error.empty(); }

 private:
  void run(const std::vector<std::string>& argv) {
    // Keeps the first error, which later steps would otherwise bury under errors about files that
    // were never made.
    if (!error.empty()) return;
    auto result = tarvonic::common::run_process(argv, std::chrono::seconds(30));
    if (!result) {
      error = result.error().text();
    } else if (!result->success()) {
      // The prefix is openssl's subcommand, "req" or "x509", which tells the kind of step that
      // failed.
      error = argv[1] + ": " + result->output;
    }
  }
};

}  // namespace zyvra::testing
