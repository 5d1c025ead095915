// The mailbox service program: the Exchange connector plugs into the host before it starts.
#include "exchange/connector.h"
#include "exchange/views.h"
#include "kxcom/access.h"
#include "service/servicehost.h"

int main(int argc, char** argv) {
  SetConnectorStarter(&InitConnectors);
  SetConnectorViewMaker(&CreateExConnectorCOM);
  return QuviraMain(argc, argv);
}
