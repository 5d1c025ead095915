// A part that the platform daemon serves: started when the daemon starts, stopped (in the
// reverse order) when it ends.
#pragma once

#include <memory>
#include <string>

namespace veltraned {

struct Options {
  // How long a service may take from a stop request to its end before the daemon kills it.
  unsigned stop_timeout_ms = 30000;
};

class Component {
 public:
  virtual ~Component() = default;
  virtual const char* Name() const = 0;
  // False when the component cannot serve; the daemon then ends.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
};

using ComponentFactory = std::unique_ptr<Component> (*)(const Options&);

}  // namespace veltraned
