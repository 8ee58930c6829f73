#include "updates/version_policy.hpp"

#include "log/log.hpp"

namespace quelmar::version_policy {

std::vector<dispatcher::CommandDesc> commands() {
  using namespace dispatcher;
  return {async_command("check_app_version", [](Invocation) -> boost::asio::awaitable<Answer> {
    log::warn("quelmar_ide_lib::version_policy",
              "version policy: check unavailable (no version-policy service is configured in this build)");
    co_return Answer{true, R"({"kind":"unavailable"})"};
  })};
}

}  // namespace quelmar::version_policy
