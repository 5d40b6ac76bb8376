#pragma once
// The text of a caught unexpected failure, for the "%v" of the system's panic-guard log lines
// and answers. Exceptions never cross a task or handler boundary: the top of each one catches
// everything and turns it into this text.

#include <exception>
#include <string>

namespace zundra {

// Call only inside a catch block.
inline std::string currentFailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace zundra
