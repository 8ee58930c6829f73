#include "rbac/rbac.hpp"

#include <string>

namespace quelmar::rbac {

std::vector<dispatcher::CommandDesc> commands(RbacState& state) {
  return {
      dispatcher::sync_command("cancel_rbac_operation",
                               [&state](const dispatcher::Invocation& inv) {
                                 auto id = dispatcher::arg<std::string>(inv, "requestId");
                                 if (!id) return dispatcher::Answer::error(id.error());
                                 return dispatcher::answer(state.control.cancel(*id));
                               }),
  };
}

}  // namespace quelmar::rbac
