#pragma once
// zundra2ctl's command line: nouns and verbs, --help on every level, then the command.

namespace zundra::ctl {

// Parses the arguments, runs the command and returns the exit code (64 for a usage error).
int runCommandLine(int argc, char** argv);

}  // namespace zundra::ctl
