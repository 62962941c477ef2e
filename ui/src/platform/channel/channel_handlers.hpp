#pragma once

// The UI's answers to the host's calls, on "kestrom" and on the second channel
// "tarvonic_lib_android", and the set-up of the client. Every handler runs on the GUI loop and
// answers once: unknown methods with no value, a wrong argument with an error and no change.

#include <MethodChannel/method_channel.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace appcore::platform {

struct ChannelHandlers {
  static constexpr const char* kBadArgumentCode = "BAD_ARGUMENT";

  // Installs the "kestrom" handler on ChannelUtils' channel and lets the platform facade write
  // to the operation log.
  static void init();
  static void handleMethodCall(const zyvra::method_channel::MethodCall& call,
                               zyvra::method_channel::MethodResult result);

  // Logs the status word; 2 connects, 0 disconnects unless unconnected or reloading.
  static void handleUpdateVPNStatus(std::int64_t status);
  static std::string_view statusWord(std::int64_t status);
  // "updateTunnelProblem": false (nothing changed) for a name the home screen has no text for.
  static bool handleUpdateTunnelProblem(const std::string& name);
  // The host signed this device out.
  static void handleWebsocketOffline();
  // "nativeLog": false (nothing written) unless every key has its type.
  static bool writeLog(const zyvra::method_channel::Map& map);
};

// The holder of "tarvonic_lib_android"; the UI only answers on it.
class TarvonicChannel {
 public:
  static constexpr const char* kChannelName = "tarvonic_lib_android";
  static TarvonicChannel& instance();

  void setChannel(std::shared_ptr<zyvra::method_channel::MethodChannel> channel);
  const std::shared_ptr<zyvra::method_channel::MethodChannel>& channel() const { return channel_; }
  void initCallHandler();
  static void handleMethodCall(const zyvra::method_channel::MethodCall& call,
                               zyvra::method_channel::MethodResult result);

 private:
  std::shared_ptr<zyvra::method_channel::MethodChannel> channel_;
};

// The platform client; it holds no state.
struct MacClient;
struct ClientFactory {
  static std::shared_ptr<MacClient> createClient();
};
struct ClientManager {
  static std::shared_ptr<MacClient>& client();
  // Makes the client and installs the second channel's handler.
  static void init();
};

}  // namespace appcore::platform
