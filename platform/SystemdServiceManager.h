#pragma once

#include "platform/ServiceManager.h"

#include <memory>

namespace platform {

// The systemd back end.
//
// A service is the unit file <unit folder>/<service name>.service; the unit
// folder is /etc/systemd/system, or the folder CORVANE_SYSTEMD_UNIT_DIR names.
// Starting, stopping, enabling and status go through systemctl (or the
// program CORVANE_SYSTEMCTL names), run without a shell, the unit always
// after "--" (a service name may begin with '-'). Creating a service writes
// the unit (mode 0644, never over an existing one) and, for the automatic
// start type only, enables it; a service of any other start type is left
// disabled and only made known to a running systemd (daemon-reload), so
// writing it needs no systemd at all. Deleting it disables and removes it.
// Controls other than
// stop are not available (ErrorInvalidServiceControl), nor are the
// changeServiceConfig2 levels other than the description
// (ErrorCallNotImplemented). Everything but creating a service needs a
// running systemd (or CORVANE_SYSTEMCTL): without one, connect fails with
// ErrorFailedServiceControllerConnect.
std::unique_ptr<ServiceManager> makeSystemdServiceManager();

}  // namespace platform
