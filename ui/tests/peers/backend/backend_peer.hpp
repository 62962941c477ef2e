#pragma once

// The stand-in back end (server.py) as a test's child process: a test CA and a certificate for
// 127.0.0.1 made with openssl in a folder of its own, the server on an ephemeral port, and its
// control commands (scripted answers, the records of what it received, the account store).

#include <QProcess>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace appcore::testing {

class BackendPeer {
 public:
  struct Options {
    // The account fixture; the folder's fixtures/accounts.json when empty.
    std::filesystem::path accounts;
  };

  // Throws std::runtime_error naming what failed (openssl, the start, the ready line).
  explicit BackendPeer(Options options);
  BackendPeer() : BackendPeer(Options{}) {}
  ~BackendPeer();
  BackendPeer(const BackendPeer&) = delete;
  BackendPeer& operator=(const BackendPeer&) = delete;

  int port() const { return port_; }
  // The ready line: also "trace_port" of the trace origin (calls.py). The push websocket is
  // the origin's own "/websocket/ws".
  const nlohmann::json& ready() const { return ready_; }
  // "https://127.0.0.1:<port>", no trailing slash.
  std::string origin() const;
  // The CA that signed the server's certificate.
  const std::filesystem::path& caFile() const { return caFile_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The SHA-256 of every valid token, one a line, for the trojanx test relay's --passwords.
  std::filesystem::path tokensFile() const { return folder_ / "tokens"; }

  // One command line out, its answer line back (10 s at most); throws when "ok" is false.
  nlohmann::json command(const nlohmann::json& command);
  // Answers for `path` ahead of its route, each used "times" times (default 1).
  void script(const std::string& path, const nlohmann::json& answers,
              const std::string& method = "*");
  void unscript();
  // The requests received, oldest first; only those of `path` when given.
  nlohmann::json records(const std::string& path = {});
  void clearRecords();
  nlohmann::json accounts();

  // A CA of its own in `folder` (its certificate file), for tests of an untrusted server.
  static std::filesystem::path makeCa(const std::filesystem::path& folder);

 private:
  std::filesystem::path folder_;
  std::filesystem::path caFile_;
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  nlohmann::json ready_;
};

}  // namespace appcore::testing
