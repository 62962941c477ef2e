#include "context/workers.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "context/memory_trim.hpp"

namespace tarvonic {

namespace asio = boost::asio;

namespace {

// A context's link to the ring it belongs to.
class RingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Asio's lookup needs this form; the ring is only ever installed through the other.
  explicit RingService(asio::execution_context& ctx) : service(ctx) {}
  RingService(asio::execution_context& ctx, std::shared_ptr<WorkerRing> ring)
      : service(ctx), ring(std::move(ring)) {}

  const std::shared_ptr<WorkerRing> ring;

 private:
  void shutdown() override {}
};

WorkerRing* ring_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RingService>(ctx)) return nullptr;
  return asio::use_service<RingService>(ctx).ring.get();
}

// Each context is run by one thread only, which lets Asio skip work it does for shared ones.
constexpr int kOneThread = 1;

// Handlers destroyed while one context shuts down may post to another that already has; a
// second pass destroys those before any context goes.
constexpr int kShutdownPasses = 2;

}  // namespace

// A context whose services can be shut down before it is destroyed.
class WorkerContexts::Context : public asio::io_context {
 public:
  Context() : asio::io_context(kOneThread) {}
  void shut_down_services() { shutdown(); }
};

WorkerContexts::WorkerContexts(unsigned count) {
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    work_.emplace_back(contexts_.back()->get_executor());
    executors.push_back(contexts_.back()->get_executor());
  }
  WorkerRing::install(std::make_shared<WorkerRing>(std::move(executors)));
  if (!contexts_.empty()) trim_ = std::make_unique<MemoryTrim>(contexts_.front()->get_executor());
}

WorkerContexts::~WorkerContexts() {
  stop();
  for (int pass = 0; pass < kShutdownPasses; ++pass) {
    for (auto& c : contexts_) c->shut_down_services();
  }
  trim_.reset();
  contexts_.clear();
}

asio::io_context& WorkerContexts::operator[](std::size_t i) { return *contexts_[i]; }

void WorkerContexts::stop() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
}

void WorkerRing::install(const std::shared_ptr<WorkerRing>& ring) {
  for (const auto& ex : ring->all()) {
    asio::make_service<RingService>(asio::query(ex, asio::execution::context), ring);
  }
}

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
  auto* ring = ring_of(ex);
  return ring ? ring->next() : ex;
}

bool on_worker(const asio::any_io_executor& ex) { return ring_of(ex) != nullptr; }

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (on_worker(ex)) return ex;
  return asio::make_strand(ex);
}

std::vector<asio::any_io_executor> all_workers(const asio::any_io_executor& ex) {
  auto* ring = ring_of(ex);
  if (!ring) return {ex};
  return ring->all();
}

}  // namespace tarvonic
