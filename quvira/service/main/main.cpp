// The mailbox service program.
#include "service/servicehost.h"

int main(int argc, char** argv) { return QuviraMain(argc, argv); }
