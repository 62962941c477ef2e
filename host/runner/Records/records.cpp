/*
 * Gives the records their decode and encode bodies by expanding one macro that forwards to shared
 * templates. A new record needs its own line here, or its two declared methods stay undefined when
 * the program is linked.
 */
#include "Records/pick_up_point_model.hpp"
#include "Records/proxies_model.hpp"
#include "Records/user_info_model.hpp"

namespace zyvra::records {

// Every record codes itself by walking its key table.
#define ZYVRA_KEYED_RECORD(R)                                              \
  R R::decode(const Decoder& decoder) { return decodeRecord<R>(decoder); } \
  void R::encode(Encoder& encoder) const { encodeRecord(*this, encoder); }

ZYVRA_KEYED_RECORD(SmuxModel)
ZYVRA_KEYED_RECORD(PickUpPointModel)
ZYVRA_KEYED_RECORD(ProxiesTun)
ZYVRA_KEYED_RECORD(DNSModel)
ZYVRA_KEYED_RECORD(SpeedTestConfigModel)
ZYVRA_KEYED_RECORD(ProxiesModel)
ZYVRA_KEYED_RECORD(UserInfoModel)

#undef ZYVRA_KEYED_RECORD

}  // namespace zyvra::records
