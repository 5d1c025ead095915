// The activation broker: the part of the platform daemon with which processes
// announce the class objects they serve for CLSCTX_LOCAL_SERVER, and which answers
// an activation with the reference of such a class object. A class whose server is
// not running is started: the service its AppID names ("LocalService", with
// "ServiceParameters" as the service arguments) through the service control
// manager, else the program of "LocalServer32", run as the activating caller with
// "-Embedding" appended. The activation then waits for the class's announcement.
// An unknown class gives REGDB_E_CLASSNOTREG, a server that ends or does not
// announce in time CO_E_SERVER_EXEC_FAILURE.
#pragma once

#include <memory>

#include "win32/types.h"

namespace com {

class ActivationBroker {
 public:
  ActivationBroker();
  ~ActivationBroker();
  ActivationBroker(const ActivationBroker&) = delete;
  ActivationBroker& operator=(const ActivationBroker&) = delete;

  // Listens on the broker's socket under the platform root; false when it cannot.
  bool Start();
  // Stops listening and ends every connection; announcements are forgotten.
  void Stop();
  // How long an activation waits for a started server's announcement (ms).
  void SetStartTimeout(DWORD ms);

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace com
