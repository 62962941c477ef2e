/*
 * Turns the kit's callback-style reachability check into one blocking yes or no. The requested
 * methods are translated to the kit's own, gathered in a set and handed over in one call; the
 * caller then sleeps on a future until the callback fills it or the limit passes.
 */
#include "Shell/connectivity_checker.hpp"

#include <NetworkConnectivityKit/connectivity.hpp>
#include <future>
#include <memory>

namespace zyvra::runner {
namespace kit = network_connectivity_kit;

namespace {

kit::ConnectivityMethod kitMethod(ConnectivityMethod method) {
  switch (method) {
    case ConnectivityMethod::appleCaptive:
      return kit::ConnectivityMethod::appleCaptive();
    case ConnectivityMethod::appleLibrary:
      return kit::ConnectivityMethod::appleLibrary();
    case ConnectivityMethod::googleGstatic:
      return kit::ConnectivityMethod::googleGstatic();
    case ConnectivityMethod::cloudflare:
      return kit::ConnectivityMethod::cloudflare();
    case ConnectivityMethod::vivoWifi:
      return kit::ConnectivityMethod::vivoWifi();
    case ConnectivityMethod::miuiConnect:
      return kit::ConnectivityMethod::miuiConnect();
  }
  return kit::ConnectivityMethod::appleCaptive();
}

}  // namespace

bool KitConnectivityChecker::checkConnectivity(const std::vector<ConnectivityMethod>& methods) {
  kit::ConnectivityMethods set;
  for (auto method : methods) set.insert(kitMethod(method));
  // The callback holds its own reference, so an answer that comes after the limit still finds a
  // live promise although this frame is gone.
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  auto check =
      kit::checkConnectivity(set, [promise](bool reachable) { promise->set_value(reachable); });
  // No answer within the limit counts as not reachable.
  if (answer.wait_for(limit_) != std::future_status::ready) {
    check->cancel();
    return false;
  }
  return answer.get();
}

}  // namespace zyvra::runner
