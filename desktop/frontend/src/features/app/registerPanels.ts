// Every panel area's registration with the workbench, run before the root's
// first view draws.

import "../explorer/registerPanel";
import "../kubeconfigEditor/registerPanel";
import "../rbac/registerPanel";
import "../terminal/registerPanel";
