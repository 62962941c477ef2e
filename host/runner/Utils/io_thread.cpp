/*
 * Runs a single Boost.Asio io_context on a background thread that starts on the first request.
 */
#include "Utils/io_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace zyvra {

namespace {

class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  boost::asio::io_context& io() { return io_; }

 private:
  // The order matters: the thread starts last, when the guard already keeps run() from returning
  // for lack of work.
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

boost::asio::io_context& utilitiesIoContext() {
  static IoThread thread;  // initialised once even when callers race
  return thread.io();
}

}  // namespace zyvra
