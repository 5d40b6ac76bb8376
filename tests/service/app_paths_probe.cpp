// Child program for the path and runHidden tests: reports what the service would resolve when it
// runs from wherever this file was copied to, or exits in a requested way.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "service/app_paths.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "data-directory") {
    std::ofstream(argv[2], std::ios::binary) << zundra::DataDirectory();
    return 0;
  }
  return 2;
}
