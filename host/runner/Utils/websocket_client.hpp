#pragma once

#include <Dispatch/queue.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace zyvra {

// What the websocket client reports, one event at a time, on its callback queue.
namespace websocket_event {
struct Connected {
  std::map<std::string, std::string> headers;  // the handshake response's fields
};
struct Disconnected {
  std::string reason;
  std::uint16_t code = 0;
};
struct Text {
  std::string text;
};
struct Binary {
  std::vector<std::uint8_t> data;
};
struct Pong {
  std::optional<std::vector<std::uint8_t>> data;
};
struct Ping {
  std::optional<std::vector<std::uint8_t>> data;
};
struct Error {
  std::optional<std::error_code> error;
};
struct ViabilityChanged {
  bool viable = false;
};
struct ReconnectSuggested {
  bool suggested = false;
};
struct Cancelled {};
struct PeerClosed {};
}  // namespace websocket_event

using WebSocketEvent =
    std::variant<websocket_event::Connected, websocket_event::Disconnected, websocket_event::Text,
                 websocket_event::Binary, websocket_event::Pong, websocket_event::Ping,
                 websocket_event::Error, websocket_event::ViabilityChanged,
                 websocket_event::ReconnectSuggested, websocket_event::Cancelled,
                 websocket_event::PeerClosed>;

// The opening request of a connection.
struct WebSocketRequest {
  std::string url;                              // ws:// or wss://
  std::chrono::milliseconds timeout{5000};      // for resolving, connecting and both handshakes
  std::map<std::string, std::string> headers;   // extra fields of the opening request
  std::optional<std::filesystem::path> caFile;  // trusted besides the system's roots
};

// One websocket connection over TLS (or plain TCP for ws://) on the utilities' I/O thread.
// Certificates are checked against the system's roots (and `caFile`), with the URL's host name;
// self-signed ones are refused. No compression. Events go to the receiver on the callback queue
// (the main queue without one); set both before connect(). A forced disconnect reports
// `Cancelled`; a connection that ends without a close frame reports `Error`.
class WebSocketClient {
 public:
  using EventReceiver = std::function<void(const WebSocketEvent&)>;
  using Completion = std::function<void()>;

  explicit WebSocketClient(WebSocketRequest request);
  // Closes the connection at once; no event follows.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  void setEventReceiver(EventReceiver receiver);
  void setCallbackQueue(std::shared_ptr<dispatch::Queue> queue);

  void connect();
  // Sends a close frame with `code`; `Disconnected` follows when the peer answers.
  void disconnect(std::uint16_t code);
  // Closes the connection at once; `Cancelled` follows.
  void forceDisconnect();
  // The completion runs on the callback queue once the frame was written; not on a failure.
  void write(std::string text, Completion completion);
  void writePing(std::vector<std::uint8_t> data, Completion completion);

  class Session;

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace zyvra
