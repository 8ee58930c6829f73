// Every panel area's registration with the workbench, for tests that open and
// close panels through the workbench as the page does.

import "../features/app/registerPanels";
