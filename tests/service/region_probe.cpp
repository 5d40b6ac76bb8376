// Prints the region of each argument with the process-wide region database, one per line.
#include <cstdio>
#include <stop_token>

#include "service/host_region.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s\n", zundra::LookupHostRegion(std::stop_token(), argv[i]).c_str());
  return 0;
}
