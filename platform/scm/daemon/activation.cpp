// The activation broker as a part of the daemon: it starts after the service manager,
// whose services it may start for an activation, and stops before it.
#include "activation.h"

#include "com/broker.h"

namespace veltraned {

namespace {

class ActivationComponent final : public Component {
 public:
  const char* Name() const override { return "COM activation broker"; }
  bool Start() override { return m_broker.Start(); }
  void Stop() override { m_broker.Stop(); }

 private:
  com::ActivationBroker m_broker;
};

}  // namespace

std::unique_ptr<Component> MakeActivationBroker(const Options&) { return std::make_unique<ActivationComponent>(); }

}  // namespace veltraned
