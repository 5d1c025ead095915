// The mailbox service program: the Exchange connector plugs into the host before it starts.
#include "exchange/admin.h"
#include "exchange/connector.h"
#include "exchange/views.h"
#include "kxcom/access.h"
#include "service/servicehost.h"

int main(int argc, char** argv) {
  SetConnectorStarter(&InitConnectors);
  SetConnectorViewMaker(&CreateExConnectorCOM);
  // The instance's qvAdminInternal class makes the profile administration object.
  SetAdminObjectMaker(&CAdminCOM::CreateInstance);
  return QuviraMain(argc, argv);
}
