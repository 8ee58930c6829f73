#include "runtime/race.hpp"

namespace quelmar::runtime::detail {

asio::awaitable<Interruption> stopped_reason(StopToken stop) {
  co_await stop.wait();
  co_return Interruption::stopped;
}

}  // namespace quelmar::runtime::detail
