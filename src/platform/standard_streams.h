#pragma once
// The process's standard input and output as byte streams, for a program whose parent talks
// to it over them.

#include "base/io.h"

namespace zundra::platform {

// Reads return what is available (at least one byte) rather than waiting to fill the buffer.
ByteReader& StandardInput();
// Writing after the reader has gone reports an error instead of ending the process.
ByteWriter& StandardOutput();

}  // namespace zundra::platform
