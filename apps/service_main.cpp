// Entry of Zundra.Service; the program lives in src/service.
#include <string>
#include <vector>

#include "service/service_program.h"

int main(int argc, char** argv) { return zundra::RunServiceProgram(std::vector<std::string>(argv, argv + argc)); }
