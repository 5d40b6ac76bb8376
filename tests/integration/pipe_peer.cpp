// A pipe peer for tests that need one in another process, possibly as another user.
//   pipe_peer request <name> <json>   open, send one framed message, print the framed answer
//   pipe_peer read <name>             open, print everything until the end
//   pipe_peer control-server <name>   create a control pipe, print "ready", take one peer,
//                                     send it "hello"
// Exit codes: 0 done, 1 closed without an answer, 2 open or create failed.
#include <cstdio>
#include <string>
#include <string_view>

#include "client/service_pipe_client.h"
#include "platform/pipe.h"

using namespace zundra;

namespace {

int fail(int code, std::string_view what, const Error& e) {
  std::printf("%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.text().c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string_view mode = argv[1];
  std::string_view name = argv[2];
  if (mode == "control-server") {
    auto pipe = platform::CreateControlPipe(name);
    if (!pipe) return fail(2, "create", pipe.error());
    std::printf("ready\n");
    std::fflush(stdout);
    if (auto s = (*pipe)->WaitForConnection(); !s) return fail(1, "wait", s.error());
    std::string_view hello = "hello";
    (void)(*pipe)->write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
    return 0;
  }
  if (mode == "request" && argc >= 4) {
    auto client = ServicePipeClient::connect(std::chrono::milliseconds(0), name);
    if (!client) return fail(2, "open", client.error());
    auto body = client->roundTripText(argv[3]);
    if (!body) return fail(1, "closed", body.error());
    std::printf("%s\n", body->c_str());
    return 0;
  }
  auto pipe = platform::ConnectPipe(name);
  if (!pipe) return fail(2, "open", pipe.error());
  if (mode == "read") {
    std::string all;
    uint8_t buf[4096];
    for (;;) {
      auto n = (*pipe)->read(buf);
      if (!n) break;
      all.append(reinterpret_cast<char*>(buf), *n);
    }
    std::printf("%s\n", all.c_str());
    return all.empty() ? 1 : 0;
  }
  return 64;
}
