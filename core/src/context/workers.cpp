#include "context/workers.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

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

}  // namespace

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

std::vector<asio::any_io_executor> all_workers(const asio::any_io_executor& ex) {
  auto* ring = ring_of(ex);
  if (!ring) return {ex};
  return ring->all();
}

}  // namespace tarvonic
