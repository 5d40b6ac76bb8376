#pragma once
// The commands of zundra2ctl, each one or a few service pipe calls. They print what a person
// reads on standard output (or the answer's JSON with `json`), errors as one line on standard
// error, and return the exit code.

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/service_pipe_client.h"

namespace zundra::ctl {

inline constexpr int kExitOk = 0;
// The service refused or failed the request, or the input was bad.
inline constexpr int kExitFailed = 1;
// The service cannot be reached.
inline constexpr int kExitUnreachable = 2;
inline constexpr int kExitUsage = 64;

// Pause between two pictures of "watch".
inline constexpr std::chrono::seconds kWatchPeriod{1};
// Node tests per TestNodes call: the service tests this many at once, so batches of it keep
// the service as busy as one call would while the progress line moves.
inline constexpr size_t kTestBatch = 6;
// The longest a password or a line of standard input may be.
inline constexpr size_t kMaxSecretBytes = 1024;

enum class ProgressMode { Auto, Always, Never };

struct Globals {
  std::string pipeName{ServicePipeName};
  // How long to keep trying while the pipe is not served yet (the service is starting).
  std::chrono::milliseconds wait{500};
  bool json = false;
  bool colour = false;  // standard output is a terminal and NO_COLOR is unset
};

// A node as given on the command line: a link, or its parts.
struct NodeInput {
  std::string uri;
  std::string protocol = "socks5";
  std::string host;
  int64_t port = 0;
  std::string user;
  std::optional<std::string> password;
  bool passwordStdin = false;
  std::string method;
  std::string expires;
  std::string simulators;
  bool disabled = false;
};

class Commands {
 public:
  explicit Commands(Globals globals) : globals_(std::move(globals)) {}

  int status();
  int instances();
  // `count` pictures, or until interrupted.
  int watch(std::optional<int64_t> count);
  int nodesList();
  int nodesAdd(NodeInput input);
  // `path` "-" reads standard input. Any bad line saves nothing unless `skipBad`; `replace`
  // makes the file the whole node list instead of adding to it.
  int nodesImport(const std::string& path, bool skipBad, bool replace);
  int nodesRemove(const std::vector<std::string>& ids);
  int nodesTest(std::vector<std::string> ids, bool all, ProgressMode progress);
  int settingsShow();
  int settingsSet(const std::string& key, const std::string& value);
  int activate();
  int deactivate();
  int repairNetwork(bool ipv6);
  int shutdown();

 private:
  // Connects once; on failure prints why and sets `exit_`.
  ServicePipeClient* client();
  // One round trip; null after printing the failure (unreachable: 2) with `exit_` set.
  std::optional<ServiceResponse> exchange(const std::function<Result<ServiceResponse>(ServicePipeClient&)>& call);
  std::optional<ServiceSnapshot> snapshot();
  // Prints the answer (its message, or its JSON) and returns 0 or 1.
  int finish(const ServiceResponse& answer);
  int saveNodes(std::vector<NodeRecord> nodes, const std::string& done);
  int fail(const std::string& text, int code);
  void printJson(const ServiceResponse& answer);

  Globals globals_;
  std::optional<ServicePipeClient> client_;
  int exit_ = kExitOk;
};

}  // namespace zundra::ctl
