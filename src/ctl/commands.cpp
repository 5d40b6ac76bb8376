#include "ctl/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "base/strings.h"
#include "contracts/date_only.h"
#include "ctl/node_import.h"
#include "ctl/node_uri.h"
#include "ctl/progress.h"
#include "ctl/settings_keys.h"
#include "ctl/views.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace zundra::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// How long one node-test batch may take before the client gives up on the service.
constexpr std::chrono::minutes kTestBatchLimit{5};
// Every other call.
constexpr std::chrono::minutes kCallLimit{2};

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Standard input up to `limit` bytes; one byte more tells the caller it was too long.
std::string readStandardInput(size_t limit) {
  std::string data;
  char buffer[65536];
  while (data.size() <= limit) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

Result<std::string> passwordFromStandardInput() {
  std::string line = readStandardInput(kMaxSecretBytes);
  if (line.size() > kMaxSecretBytes) return Error("the password on standard input is longer than 1024 bytes");
  if (const size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<NodeRecord> nodesById(const std::vector<NodeRecord>& all, const std::vector<std::string>& ids) {
  std::vector<NodeRecord> out;
  for (const std::string& id : ids) {
    for (const NodeRecord& node : all) {
      if (node.id == id) out.push_back(node);
    }
  }
  return out;
}

}  // namespace

int Commands::fail(const std::string& text, int code) {
  std::fprintf(stderr, "zundra2ctl: %s\n", text.c_str());
  exit_ = code;
  return code;
}

ServicePipeClient* Commands::client() {
  if (client_) return &*client_;
  auto opened = ServicePipeClient::connect(globals_.wait, globals_.pipeName);
  if (!opened) {
    const bool absent = opened.error().kind() == ErrorKind::NotFound;
    fail(absent ? fmt::format("the service is not running (nothing serves the pipe {}): {}", globals_.pipeName,
                              opened.error().text())
                : fmt::format("cannot open the service pipe {}: {}", globals_.pipeName, opened.error().text()),
         kExitUnreachable);
    return nullptr;
  }
  client_.emplace(std::move(*opened));
  client_->setTimeout(kCallLimit);
  return &*client_;
}

std::optional<ServiceResponse> Commands::exchange(const std::function<Result<ServiceResponse>(ServicePipeClient&)>& call) {
  ServicePipeClient* pipe = client();
  if (!pipe) return std::nullopt;
  auto answer = call(*pipe);
  if (!answer) {
    fail("the service did not answer: " + answer.error().text(), kExitUnreachable);
    return std::nullopt;
  }
  return std::move(*answer);
}

std::optional<ServiceSnapshot> Commands::snapshot() {
  auto answer = exchange([](ServicePipeClient& c) { return c.GetSnapshot(); });
  if (!answer) return std::nullopt;
  if (!answer->success || !answer->snapshot) {
    fail(fmt::format("{}: {}", answer->errorCode, answer->message), kExitFailed);
    return std::nullopt;
  }
  return *answer->snapshot;
}

void Commands::printJson(const ServiceResponse& answer) { print(encodeJson(withPasswordsHidden(answer)) + "\n"); }

int Commands::finish(const ServiceResponse& answer) {
  if (globals_.json) printJson(answer);
  if (!answer.success) return fail(fmt::format("{}: {}", answer.errorCode, answer.message), kExitFailed);
  if (!globals_.json && !answer.message.empty()) print(answer.message + "\n");
  return kExitOk;
}

int Commands::status() {
  auto answer = exchange([](ServicePipeClient& c) { return c.GetSnapshot(); });
  if (!answer) return exit_;
  if (globals_.json || !answer->success || !answer->snapshot) return finish(*answer);
  print(renderStatus(*answer->snapshot, globals_.colour));
  return kExitOk;
}

int Commands::instances() {
  auto answer = exchange([](ServicePipeClient& c) { return c.GetSnapshot(); });
  if (!answer) return exit_;
  if (globals_.json || !answer->success || !answer->snapshot) return finish(*answer);
  print(instancesTable(*answer->snapshot, nullptr).render(globals_.colour));
  return kExitOk;
}

int Commands::watch(std::optional<int64_t> count) {
  const bool terminal = platform::IsTerminal(platform::StandardStream::Output);
  std::map<ProcessIdentity, std::pair<int64_t, int64_t>> last;
  Clock::time_point lastAt{};
  for (int64_t picture = 0; !count || picture < *count; ++picture) {
    if (picture > 0) std::this_thread::sleep_for(kWatchPeriod);
    auto answer = exchange([](ServicePipeClient& c) { return c.GetSnapshot(); });
    if (!answer) return exit_;
    if (!answer->success || !answer->snapshot) return finish(*answer);
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lastAt).count();
    RatesByProcess rates;
    std::map<ProcessIdentity, std::pair<int64_t, int64_t>> seen;
    for (const AssignmentSnapshot& a : answer->snapshot->assignments) {
      seen[a.process] = {a.bytesSent, a.bytesReceived};
      const auto before = last.find(a.process);
      if (before == last.end() || picture == 0 || seconds <= 0) continue;
      // Counters start again when a process is assigned anew; no negative rates.
      rates[a.process] = {std::max<int64_t>(0, a.bytesSent - before->second.first) / seconds,
                          std::max<int64_t>(0, a.bytesReceived - before->second.second) / seconds};
    }
    last = std::move(seen);
    lastAt = now;
    std::string frame;
    // Home and clear: the picture is redrawn in place like top's.
    if (terminal) frame += "\x1b[H\x1b[2J";
    const ServiceSnapshot& s = *answer->snapshot;
    frame += fmt::format("{}  {}  {} instances  (every {} s, Ctrl+C ends)\n\n",
                         s.settings.isActive ? "active" : "inactive", s.health.message, s.assignments.size(),
                         kWatchPeriod.count());
    frame += instancesTable(s, &rates).render(globals_.colour);
    if (!terminal) frame += "\n";
    print(frame);
    std::fflush(stdout);
  }
  return kExitOk;
}

int Commands::nodesList() {
  auto answer = exchange([](ServicePipeClient& c) { return c.GetSnapshot(); });
  if (!answer) return exit_;
  if (globals_.json || !answer->success || !answer->snapshot) return finish(*answer);
  print(nodesTable(answer->snapshot->nodes).render(globals_.colour));
  return kExitOk;
}

int Commands::saveNodes(std::vector<NodeRecord> nodes, const std::string& done) {
  auto answer = exchange([&](ServicePipeClient& c) { return c.SaveNodes(std::move(nodes)); });
  if (!answer) return exit_;
  if (globals_.json || !answer->success) return finish(*answer);
  print(done + "\n");
  return kExitOk;
}

int Commands::nodesAdd(NodeInput in) {
  NodeRecord node;
  if (!in.uri.empty()) {
    auto parsed = parseNodeUri(in.uri);
    if (!parsed) return fail("bad node link: " + parsed.error().text(), kExitFailed);
    node = std::move(*parsed);
  } else {
    node.enabled = true;
    node.protocol = toLowerAscii(trimView(in.protocol));
    if (node.protocol != kProtocolSocks5 && node.protocol != kProtocolShadowsocks) {
      return fail("--protocol takes socks5 or shadowsocks", kExitUsage);
    }
    node.host = trim(in.host);
    node.port = in.port;
    node.username = in.user;
    node.method = in.method;
    if (node.host.empty() || node.port < 1 || node.port > 65535) return fail("a node needs --host and --port (1 to 65535)", kExitUsage);
    if (node.protocol == kProtocolShadowsocks && node.method.empty()) return fail("a Shadowsocks node needs --method", kExitUsage);
    const bool needsPassword = node.protocol == kProtocolShadowsocks || !node.username.empty();
    if (in.password) {
      node.password = *in.password;
    } else if (in.passwordStdin) {
      auto line = passwordFromStandardInput();
      if (!line) return fail(line.error().text(), kExitFailed);
      node.password = std::move(*line);
    } else if (needsPassword) {
      if (!platform::IsTerminal(platform::StandardStream::Input)) {
        return fail("a password is needed: type it on a terminal or give --password-stdin", kExitUsage);
      }
      auto typed = platform::ReadSecretLine("Password: ", kMaxSecretBytes);
      if (!typed) return fail("cannot read the password: " + typed.error().text(), kExitFailed);
      node.password = std::move(*typed);
    }
    if (needsPassword && node.password.empty()) return fail("the password is empty", kExitFailed);
  }
  if (!in.expires.empty()) {
    auto date = ParseDateOnly(in.expires);
    if (!date) return fail("--expires takes a date YYYY-MM-DD: " + date.error().text(), kExitUsage);
    node.expiresOn = *date;
  }
  node.simulatorNumbers = in.simulators;
  if (in.disabled) node.enabled = false;

  auto current = snapshot();
  if (!current) return exit_;
  std::vector<NodeRecord> nodes = current->nodes;
  nodes.push_back(node);
  auto answer = exchange([&](ServicePipeClient& c) { return c.SaveNodes(nodes); });
  if (!answer) return exit_;
  if (globals_.json || !answer->success) return finish(*answer);
  // The service numbers a node without id and keeps the list's order.
  const std::string id =
      answer->snapshot && answer->snapshot->nodes.size() == nodes.size() ? answer->snapshot->nodes.back().id : "?";
  print(fmt::format("node {} added ({} {})\n", id, node.protocol, nodeAddress(node)));
  return kExitOk;
}

int Commands::nodesImport(const std::string& path, bool skipBad, bool replace) {
  std::string text;
  const std::string shownName = path == "-" ? "<stdin>" : path;
  if (path == "-") {
    text = readStandardInput(kMaxImportBytes);
  } else {
    auto read = platform::ReadFileUpTo(path, kMaxImportBytes + 1);
    if (!read) return fail(fmt::format("cannot read {}: {}", path, read.error().text()), kExitFailed);
    text = std::move(*read);
  }
  auto parsed = parseNodeImport(text);
  if (!parsed) return fail(fmt::format("{}: {}", shownName, parsed.error().text()), kExitFailed);
  for (const ImportProblem& p : parsed->problems) {
    std::fprintf(stderr, "zundra2ctl: %s:%zu: %s\n", shownName.c_str(), p.line, p.text.c_str());
  }
  if (!parsed->problems.empty() && !skipBad) {
    return fail(fmt::format("{} bad line(s) in {}; nothing saved (--skip-bad imports the rest)", parsed->problems.size(),
                            shownName),
                kExitFailed);
  }
  if (parsed->nodes.empty()) return fail(fmt::format("no nodes in {}; nothing saved", shownName), kExitFailed);
  std::vector<NodeRecord> nodes;
  if (!replace) {
    auto current = snapshot();
    if (!current) return exit_;
    nodes = current->nodes;
  }
  const size_t imported = parsed->nodes.size();
  nodes.insert(nodes.end(), parsed->nodes.begin(), parsed->nodes.end());
  std::string done = fmt::format("imported {} node(s)", imported);
  if (!parsed->problems.empty()) done += fmt::format(", skipped {} bad line(s)", parsed->problems.size());
  return saveNodes(std::move(nodes), done);
}

int Commands::nodesRemove(const std::vector<std::string>& ids) {
  auto current = snapshot();
  if (!current) return exit_;
  std::vector<NodeRecord> kept;
  std::set<std::string> found;
  for (const NodeRecord& node : current->nodes) {
    if (std::find(ids.begin(), ids.end(), node.id) != ids.end()) {
      found.insert(node.id);
    } else {
      kept.push_back(node);
    }
  }
  for (const std::string& id : ids) {
    if (!found.contains(id)) return fail("no node with id " + id + "; nothing removed", kExitFailed);
  }
  return saveNodes(std::move(kept), fmt::format("removed {} node(s)", found.size()));
}

int Commands::nodesTest(std::vector<std::string> ids, bool all, ProgressMode mode) {
  if (all == !ids.empty()) return fail("name the nodes to test, or --all", kExitUsage);
  auto current = snapshot();
  if (!current) return exit_;
  if (all) {
    for (const NodeRecord& node : current->nodes) ids.push_back(node.id);
    if (ids.empty()) return fail("there are no nodes to test", kExitFailed);
  } else {
    for (const std::string& id : ids) {
      if (nodesById(current->nodes, {id}).empty()) return fail("no node with id " + id, kExitFailed);
    }
  }
  const bool terminal = platform::IsTerminal(platform::StandardStream::Error);
  const bool show = mode == ProgressMode::Always || (mode == ProgressMode::Auto && terminal);
  const int columns = platform::TerminalColumns();
  const size_t width = columns > 0 ? static_cast<size_t>(columns) - 1 : 79;
  const auto started = Clock::now();
  Progress progress{0, ids.size(), {}, 0};
  auto draw = [&] {
    if (!show) return;
    progress.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // On a terminal the line is rewritten in place; elsewhere each state is a line of its own.
    const std::string line = renderProgress(progress, width);
    if (terminal) {
      std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  };
  draw();
  ServiceResponse last;
  for (size_t start = 0; start < ids.size(); start += kTestBatch) {
    std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kTestBatch)));
    if (ServicePipeClient* pipe = client()) pipe->setTimeout(kTestBatchLimit);
    auto answer = exchange([&](ServicePipeClient& c) { return c.TestNodes(batch); });
    if (show && terminal) std::fputs(answer && answer->success ? "" : "\n", stderr);
    if (!answer) return exit_;
    if (!answer->success || !answer->snapshot) return finish(*answer);
    for (const NodeRecord& node : nodesById(answer->snapshot->nodes, batch)) progress.failures += nodeHealthy(node) ? 0 : 1;
    progress.done += batch.size();
    last = std::move(*answer);
    draw();
  }
  if (show && terminal) std::fputs("\n", stderr);
  if (globals_.json) {
    printJson(last);
    return kExitOk;
  }
  const std::vector<NodeRecord> tested = nodesById(last.snapshot->nodes, ids);
  print(testResultsTable(tested).render(globals_.colour));
  print(fmt::format("tested {} node(s): {} healthy, {} failed\n", tested.size(), tested.size() - progress.failures,
                    progress.failures));
  return kExitOk;
}

int Commands::settingsShow() {
  auto answer = exchange([](ServicePipeClient& c) { return c.GetSnapshot(); });
  if (!answer) return exit_;
  if (globals_.json || !answer->success || !answer->snapshot) return finish(*answer);
  std::string out;
  for (const auto& [key, value] : describeSettings(answer->snapshot->settings)) {
    out += fmt::format("{:<22}{}\n", key, value);
  }
  print(out);
  return kExitOk;
}

int Commands::settingsSet(const std::string& key, const std::string& value) {
  auto current = snapshot();
  if (!current) return exit_;
  ProfileSettings settings = current->settings;
  if (Status s = applySetting(settings, key, value); !s) return fail(s.error().text(), kExitUsage);
  auto answer = exchange([&](ServicePipeClient& c) { return c.SaveSettings(settings); });
  if (!answer) return exit_;
  return finish(*answer);
}

int Commands::activate() {
  auto answer = exchange([](ServicePipeClient& c) { return c.Activate(); });
  return answer ? finish(*answer) : exit_;
}

int Commands::deactivate() {
  auto answer = exchange([](ServicePipeClient& c) { return c.Deactivate(); });
  return answer ? finish(*answer) : exit_;
}

int Commands::repairNetwork(bool ipv6) {
  auto answer = exchange([&](ServicePipeClient& c) { return c.RepairNetwork(ipv6 ? std::optional<bool>(true) : std::nullopt); });
  return answer ? finish(*answer) : exit_;
}

int Commands::shutdown() {
  auto answer = exchange([](ServicePipeClient& c) { return c.Shutdown(); });
  return answer ? finish(*answer) : exit_;
}

}  // namespace zundra::ctl
