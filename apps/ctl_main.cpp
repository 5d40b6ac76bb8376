// zundra2ctl: the service's command-line client (see `zundra2ctl --help`).
#include "ctl/cli.h"

int main(int argc, char** argv) { return zundra::ctl::runCommandLine(argc, argv); }
