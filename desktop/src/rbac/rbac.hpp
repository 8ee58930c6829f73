/// The RBAC viewer's managed state (its own operation control) and its command table. The
/// cancel command runs synchronously on the main thread and only raises a stop flag.
#pragma once

#include <vector>

#include "app/dispatcher.hpp"
#include "rbac/rbac_operation.hpp"

namespace quelmar::rbac {

inline constexpr std::string_view log_target = "quelmar_ide_lib::rbac";
inline constexpr std::string_view stop_prefix = "RBAC request ";

struct RbacState {
  rbac_operation::RbacOperationControl control;
};

/// `cancel_rbac_operation`.
std::vector<dispatcher::CommandDesc> commands(RbacState& state);

}  // namespace quelmar::rbac
