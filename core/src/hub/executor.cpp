#include "hub/executor.hpp"

namespace tarvonic::hub {

boost::asio::awaitable<Result<Executor>> start_executor(StartArgs, std::string) {
  co_return fail(ErrorKind::Unsupported, "the core's start-up is not built yet");
}

}  // namespace tarvonic::hub
