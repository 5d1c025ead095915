// The service control manager served by the platform daemon: the service database, the
// clients' handles and the service processes it supervises.
#pragma once

#include <memory>

#include "component.h"

namespace veltraned {

std::unique_ptr<Component> MakeServiceManager(const Options& options);

}  // namespace veltraned
