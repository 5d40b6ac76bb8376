// zundra-cli: speaks the service pipe from a shell, for manual checks.
//
//   zundra-cli [--pipe NAME] [--wait MS] snapshot
//   zundra-cli [--pipe NAME] [--wait MS] resolve <pid>
//   zundra-cli [--pipe NAME] [--wait MS] shutdown
//   zundra-cli [--pipe NAME] [--wait MS] request <json>     any request, sent as given
//
// Prints the answer's JSON on standard output. Exit code 0 when the answer reports success,
// 1 when it reports a failure, 2 when the pipe cannot be used, 64 for a usage error.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "client/service_pipe_client.h"

using namespace zundra;

namespace {

int usage() {
  std::fputs(
      "usage: zundra-cli [--pipe NAME] [--wait MS] snapshot | resolve <pid> | shutdown | request <json>\n",
      stderr);
  return 64;
}

int fail(std::string_view what, const Error& e) {
  std::fprintf(stderr, "zundra-cli: %.*s: %s\n", static_cast<int>(what.size()), what.data(), e.text().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string pipeName(ServicePipeName);
  std::chrono::milliseconds wait{2000};
  size_t i = 0;
  for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
    if (args[i] == "--pipe") {
      pipeName = args[i + 1];
    } else if (auto ms = parseInt64(args[i + 1]); args[i] == "--wait" && ms && *ms >= 0) {
      wait = std::chrono::milliseconds(*ms);
    } else {
      return usage();
    }
  }
  if (i >= args.size()) return usage();
  const std::string_view command = args[i];
  const size_t operands = args.size() - i - 1;

  std::optional<int64_t> pid;
  std::string raw;  // a request given as JSON is sent byte for byte
  if (command == "resolve" && operands == 1) {
    pid = parseInt64(args[i + 1]);
    if (!pid) return usage();
  } else if (command == "request" && operands == 1) {
    raw = args[i + 1];
  } else if ((command != "snapshot" && command != "shutdown") || operands != 0) {
    return usage();
  }

  auto client = ServicePipeClient::connect(wait, pipeName);
  if (!client) return fail("open", client.error());
  client->setTimeout(std::chrono::seconds(60));
  ServiceResponse answer;
  if (raw.empty()) {
    auto got = command == "snapshot" ? client->GetSnapshot()
               : command == "shutdown" ? client->Shutdown()
                                       : client->ResolveProcess(*pid);
    if (!got) return fail("exchange", got.error());
    answer = std::move(got).value();
    std::printf("%s\n", encodeJson(answer).c_str());
  } else {
    // The answer to a hand-written request is shown exactly as it arrived.
    auto text = client->roundTripText(raw);
    if (!text) return fail("exchange", text.error());
    std::printf("%s\n", text->c_str());
    if (Status s = decodeJson(*text, answer); !s) return fail("decode", s.error());
  }
  return answer.success ? 0 : 1;
}
