// The administrator program.
#include "qvadmin/servicehost.h"

int main(int argc, char** argv) { return QvadminMain(argc, argv); }
