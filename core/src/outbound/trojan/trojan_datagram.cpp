#include "outbound/trojan/trojan_datagram.hpp"

#include "outbound/trojan/trojan_request.hpp"

namespace tarvonic::outbound::trojan {

namespace {

class RecvHalf final : public OutboundDatagramRecvHalf {
 public:
  explicit RecvHalf(std::shared_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}

  awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf) override {
    co_return co_await read_trojan_udp_packet(*stream_, buf);
  }

 private:
  std::shared_ptr<ProxyStream> stream_;
};

class SendHalf final : public OutboundDatagramSendHalf {
 public:
  explicit SendHalf(std::shared_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}

  awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                         const Address& target) override {
    auto head = encode_trojan_udp_header(target, buf.size());
    if (!head) co_return fail(head.error());
    if (auto r = co_await write_all(*stream_, *head); !r) co_return fail(r.error());
    if (auto r = co_await write_all(*stream_, buf); !r) co_return fail(r.error());
    co_return buf.size();
  }

  awaitable<Result<void>> close() override { co_return co_await stream_->shutdown(); }

 private:
  std::shared_ptr<ProxyStream> stream_;
};

}  // namespace

DatagramHalves TrojanDatagram::split() && {
  return DatagramHalves{std::make_unique<RecvHalf>(stream_), std::make_unique<SendHalf>(stream_)};
}

}  // namespace tarvonic::outbound::trojan
