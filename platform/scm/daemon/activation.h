// The COM activation broker served by the platform daemon (com/broker.h).
#pragma once

#include <memory>

#include "component.h"

namespace veltraned {

std::unique_ptr<Component> MakeActivationBroker(const Options& options);

}  // namespace veltraned
