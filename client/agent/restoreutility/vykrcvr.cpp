// vykrcvr: the user files recovery utility.
#include "client/agent/restoreutility/utility_main.h"

int main(int argc, char** argv) { return rcvr::UtilityMain(argc, argv); }
