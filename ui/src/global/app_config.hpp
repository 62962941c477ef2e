#pragma once

// The build's settings record and its holder. The program's entry point fills the record once,
// before the first back-end call.

#include <string>

namespace appcore::global {

struct Environment {
  // An HTTPS origin without a trailing slash.
  std::string apiOrigin;
  // A PEM file of further CAs trusted besides the system's; none when empty. Certificates are
  // always checked: there is no setting that turns the check off.
  std::string trustedCaFile;
  // The push channel's address ("wss://<API host>/websocket/ws" when empty).
  std::string websocketUrl = {};
  // The web sign-in page.
  std::string webSignInUrl = {};
  // The origin answering "/cdn-cgi/trace", the public IP lookup's second source.
  std::string traceOrigin = {};
};

class AppConfig {
 public:
  static AppConfig& instance();
  // Once; a second call is a programming error (std::logic_error), as is reading before it.
  static void init(Environment environment);
  const Environment& environment() const;

 private:
  Environment environment_;
  bool assigned_ = false;
};

}  // namespace appcore::global
