#include "ctl/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "ctl/commands.h"
#include "platform/environment.h"
#include "platform/terminal.h"

namespace zundra::ctl {
namespace {

constexpr const char* kDescription =
    "zundra2ctl: drives the ZUNDRA2 service over its pipe.\n"
    "Exit codes: 0 done, 1 refused or failed, 2 service unreachable, 64 usage error.";

}  // namespace

int runCommandLine(int argc, char** argv) {
  CLI::App app(kDescription, "zundra2ctl");
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", "zundra2ctl " ZUNDRA_VERSION);

  Globals globals;
  int64_t waitMs = globals.wait.count();
  app.add_option("--pipe", globals.pipeName, "Name of the service pipe")->capture_default_str();
  app.add_option("--wait", waitMs, "Milliseconds to keep trying while the service starts")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{600000}));
  app.add_flag("--json", globals.json, "Print the service's answer as JSON (passwords hidden)");

  // Each verb stores what runs it; the chosen one runs after parsing.
  std::function<int(Commands&)> run;
  auto verb = [&](CLI::App* parent, const char* name, const char* help, std::function<int(Commands&)> action) {
    CLI::App* sub = parent->add_subcommand(name, help);
    sub->callback([&run, action] { run = action; });
    return sub;
  };

  verb(&app, "status", "Health of the service and the proxy host, counts", [](Commands& c) { return c.status(); });
  verb(&app, "instances", "One row per managed process: node, region, state, traffic",
       [](Commands& c) { return c.instances(); })
      ->alias("ps");
  std::optional<int64_t> count;
  verb(&app, "watch", "The instances, refreshed every second with traffic rates", [&](Commands& c) { return c.watch(count); })
      ->add_option("-n,--count", count, "Stop after this many refreshes")
      ->check(CLI::PositiveNumber);

  CLI::App* nodes = app.add_subcommand("nodes", "The node list");
  nodes->require_subcommand(1);
  verb(nodes, "list", "Every node (passwords shown as ***)", [](Commands& c) { return c.nodesList(); })->alias("ls");

  NodeInput input;
  std::string password;
  CLI::App* add = verb(nodes, "add", "Add one node from a link or from its parts", [&](Commands& c) {
    if (!password.empty()) input.password = password;
    return c.nodesAdd(input);
  });
  add->add_option("uri", input.uri, "ss://… (SIP002) or socks5://user:pass@host:port");
  add->add_option("--protocol", input.protocol, "socks5 or shadowsocks")->capture_default_str();
  add->add_option("--host", input.host, "Server name or address");
  add->add_option("--port", input.port, "Server port")->check(CLI::Range(1, 65535));
  add->add_option("--user", input.user, "SOCKS5 user name");
  add->add_option("--password", password, "Password (visible to other users of this machine: prefer the prompt)");
  add->add_flag("--password-stdin", input.passwordStdin, "Read the password from the first line of standard input");
  add->add_option("--method", input.method, "Shadowsocks cipher, e.g. aes-256-gcm");
  add->add_option("--expires", input.expires, "Last day of use, YYYY-MM-DD");
  add->add_option("--simulators", input.simulators, "Emulator instance numbers bound to the node, e.g. 1,2");
  add->add_flag("--disabled", input.disabled, "Add the node switched off");

  std::string importPath;
  bool skipBad = false;
  bool replace = false;
  CLI::App* import = verb(nodes, "import", "Add nodes from a file of links (one per line) or a JSON list",
                          [&](Commands& c) { return c.nodesImport(importPath, skipBad, replace); });
  import->add_option("file", importPath, "The file, or - for standard input")->required();
  import->add_flag("--skip-bad", skipBad, "Import the good lines when some are bad");
  import->add_flag("--replace", replace, "Make the file the whole node list");

  std::vector<std::string> removeIds;
  verb(nodes, "remove", "Remove nodes by id", [&](Commands& c) { return c.nodesRemove(removeIds); })
      ->alias("rm")
      ->add_option("ids", removeIds, "Node ids")
      ->required();

  std::vector<std::string> testIds;
  bool all = false;
  ProgressMode progress = ProgressMode::Auto;
  const std::map<std::string, ProgressMode> progressModes{
      {"auto", ProgressMode::Auto}, {"always", ProgressMode::Always}, {"never", ProgressMode::Never}};
  CLI::App* test = verb(nodes, "test", "Test nodes: latency, health, UDP, region",
                        [&](Commands& c) { return c.nodesTest(testIds, all, progress); });
  test->add_option("ids", testIds, "Node ids");
  test->add_flag("--all", all, "Test every node");
  test->add_option("--progress", progress, "Progress line on standard error: auto (on a terminal), always, never")
      ->transform(CLI::CheckedTransformer(progressModes, CLI::ignore_case));

  CLI::App* settings = app.add_subcommand("settings", "Allocation settings");
  settings->require_subcommand(1);
  verb(settings, "show", "Every setting", [](Commands& c) { return c.settingsShow(); });
  std::string key;
  std::string value;
  CLI::App* set = verb(settings, "set", "Change one setting", [&](Commands& c) { return c.settingsSet(key, value); });
  set->add_option("key", key, "mode, windows-per-node, block-local-ip, start-ui-with-windows or custom-processes")
      ->required();
  set->add_option("value", value, "The new value")->required();

  verb(&app, "activate", "Start proxying the emulators", [](Commands& c) { return c.activate(); });
  verb(&app, "deactivate", "Stop proxying and close the managed emulators", [](Commands& c) { return c.deactivate(); });
  bool ipv6 = false;
  verb(&app, "repair-network", "Reset the socket catalogue; --ipv6 turns IPv6 back on",
       [&](Commands& c) { return c.repairNetwork(ipv6); })
      ->add_flag("--ipv6", ipv6, "Also switch IPv6 back on where the proxy host turned it off");
  verb(&app, "shutdown", "Stop a service running in console mode", [](Commands& c) { return c.shutdown(); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help for the level that was asked about.
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "zundra2ctl: %s (see --help)\n", e.what());
    return kExitUsage;
  }
  if (!run) return kExitUsage;
  globals.wait = std::chrono::milliseconds(waitMs);
  globals.colour = platform::IsTerminal(platform::StandardStream::Output) && platform::GetEnv("NO_COLOR").value_or("").empty();
  if (globals.colour) platform::EnableTerminalColours();
  Commands commands(std::move(globals));
  return run(commands);
}

}  // namespace zundra::ctl
