/*
 * Runs the step that switches IPv6 off on the adapters, turns its output into trace and event
 * texts, and keeps a marker that lets later starts skip the step. ensureIPv6Disabled drives the
 * flow: the skip flag is looked at first, then the marker's age, then runToggle is called and
 * parseIPv6ToggleOutput sorts its output. Only the Disabled outcome leads to writeIPv6Marker. The
 * toggle, the clock and both logs are reached through IPv6ToggleContext, which
 * defaultIPv6ToggleContext fills with the process's real ones.
 */
#include "proxyhost/ipv6_toggle.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/go_format.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/ipv6_binding.h"
#include "platform/system_paths.h"
#include "proxyhost/driver_event_log.h"
#include "proxyhost/host_paths.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

// Compared strictly with an age in seconds: at 86,399 the marker still counts, at 86,400 the
// toggle step runs again.
constexpr int64_t kMarkerFreshSeconds = 24 * 3600;

std::string markerPath(const IPv6ToggleContext& ctx) { return joinPath({ctx.dataDirectory, kIPv6MarkerFileName}); }

// Both sinks may be left unset: calling an empty std::function would throw, so the text is dropped
// instead.
void trace(const IPv6ToggleContext& ctx, std::string_view text) {
  if (ctx.trace) ctx.trace("[ZUNDRA] " + std::string(text));
}

void event(const IPv6ToggleContext& ctx, std::string_view text) {
  if (ctx.event) ctx.event(text);
}

}  // namespace

IPv6ToggleOutput parseIPv6ToggleOutput(std::string_view output) {
  IPv6ToggleOutput out;
  // Without a newline find returns npos, and substr then takes the whole output.
  std::string_view first = output.substr(0, output.find('\n'));
  first = trimView(first);
  size_t bar = first.find('|');
  // A line without a bar is all status in the same way. "DISABLED|A" splits into "DISABLED" and
  // "A", while hasBar keeps a bare "OFF", which stays Unrecognised, apart from "OFF|".
  std::string_view status = first.substr(0, bar);
  bool hasBar = bar != std::string_view::npos;
  std::string_view detail = hasBar ? first.substr(bar + 1) : std::string_view();

  if (status == "OFF" && hasBar) {
    out.kind = IPv6ToggleOutput::Kind::Off;
  } else if (status == "DISABLED" && hasBar) {
    out.names = splitAdapterNames(detail);
    // Nothing switched off is no result at all.
    if (!out.names.empty()) out.kind = IPv6ToggleOutput::Kind::Disabled;
  } else if (status == "NOADAPTER") {
    out.kind = IPv6ToggleOutput::Kind::NoAdapter;
  } else if (status == "ERROR" && hasBar && !detail.empty()) {
    // An ERROR line with no detail does not get here; it stays Unrecognised, so the caller shows
    // the raw output.
    out.kind = IPv6ToggleOutput::Kind::OtherStatus;
    out.status = std::string(status);
  }
  return out;
}

std::optional<IPv6Marker> parseIPv6Marker(std::string_view text) {
  // The older forms count as no marker here: they name no adapters to skip for.
  IPv6MarkerReading reading = readIPv6MarkerText(text);
  if (reading.kind != IPv6MarkerReading::Kind::All) return std::nullopt;
  return IPv6Marker{std::move(reading.names), reading.written};
}

std::optional<IPv6Marker> readIPv6Marker(const IPv6ToggleContext& ctx) {
  auto text = platform::ReadFileUpTo(markerPath(ctx), kIPv6MarkerMaxBytes);
  // A marker that cannot be read and one that cannot be parsed both give nullopt, so callers treat
  // them alike.
  if (!text) return std::nullopt;
  return parseIPv6Marker(*text);
}

void writeIPv6Marker(const IPv6ToggleContext& ctx, const std::vector<std::string>& names) {
  // Adapters switched off on an earlier day stay listed, or network repair could never switch
  // them back on.
  std::vector<std::string> clean;
  if (auto earlier = readIPv6Marker(ctx)) clean = earlier->names;
  // With A and B in the marker and B and C reported now, the new list is A, B, C.
  for (auto& name : cleanAdapterNames(names))
    if (std::find(clean.begin(), clean.end(), name) == clean.end()) clean.push_back(std::move(name));
  if (clean.empty()) return;
  if (!platform::CreateDirectories(ctx.dataDirectory)) return;
  // The new time covers the earlier names too. Either failure returns without a text, so the trace
  // below appears only once the marker is written.
  if (!platform::WriteFileReplacing(markerPath(ctx), formatIPv6Marker(clean, ctx.now()))) return;
  trace(ctx, goFormat("已记录 %s 的 IPv6 关闭标记，24 小时内启动可跳过检测。", joinAdapterNames(clean)));
}

void ensureIPv6Disabled(const IPv6ToggleContext& ctx) {
  if (ctx.skip) {
    trace(ctx, "跳过 IPv6 关闭：检测到 ZUNDRA_NO_IPV6_TOGGLE 环境变量。");
    return;
  }
  if (auto marker = readIPv6Marker(ctx)) {
    // Both times are UTC, so a change of the machine's time zone does not alter the age.
    int64_t age = ctx.now().utc.unixSeconds - marker->written.unixSeconds;
    if (age < kMarkerFreshSeconds) {
      trace(ctx, goFormat("全机 IPv6 此前已确认关闭（标记未过期，网卡：%s），跳过检测。", joinAdapterNames(marker->names)));
      return;
    }
  }
  // A context without a toggle takes the same path as a toggle that failed.
  Result<std::string> output = ctx.runToggle ? ctx.runToggle() : Result<std::string>(Error("no toggle"));
  if (!output) {
    trace(ctx, goFormat("IPv6 检测/关闭命令执行失败：%v（可手动在网卡属性取消勾选 IPv6 后重试）", output.error()));
    event(ctx, goFormat("IPv6 toggle: 失败: %v", output.error()));
    return;
  }
  IPv6ToggleOutput parsed = parseIPv6ToggleOutput(*output);
  switch (parsed.kind) {
    case IPv6ToggleOutput::Kind::Disabled:
      trace(ctx, goFormat("已关闭 %d 块网卡的 IPv6：%s。", static_cast<int64_t>(parsed.names.size()),
                          joinAdapterNames(parsed.names)));
      event(ctx, goFormat("IPv6 toggle: DISABLED adapters=%s", joinAdapterNames(parsed.names)));
      // Off and NoAdapter write no marker, so after them the next start runs the step again.
      writeIPv6Marker(ctx, parsed.names);
      break;
    case IPv6ToggleOutput::Kind::NoAdapter:
      trace(ctx, "未找到任何 ms_tcpip6 绑定，跳过 IPv6 关闭。");
      event(ctx, "IPv6 toggle: NOADAPTER");
      break;
    case IPv6ToggleOutput::Kind::Off:
      trace(ctx, "全机 IPv6 绑定均处于关闭状态，无需操作。");
      event(ctx, "IPv6 toggle: OFF（无已启用条目）");
      break;
    case IPv6ToggleOutput::Kind::OtherStatus:
      trace(ctx, "未能确认 IPv6 绑定状态，请检查网卡属性。");
      event(ctx, goFormat("IPv6 toggle: 未知状态 %s", parsed.status));
      break;
    case IPv6ToggleOutput::Kind::Unrecognised: {
      std::string shown = trim(*output);
      trace(ctx, goFormat("未能解析 IPv6 命令输出：%q", shown));
      event(ctx, goFormat("IPv6 toggle: 输出解析失败: %q", shown));
      break;
    }
  }
}

void writeTrace(std::string_view text, const std::string& traceFile) {
  writeDiagnosticLine(text);
  auto file = platform::AppendFile::Open(traceFile);
  if (!file) return;
  // Mark, time and text are built into one string so that they go out in a single write.
  std::string line;
  // When the size cannot be read no mark is added, since it belongs only at the very start of a
  // file.
  if (auto size = file->Size(); size && *size == 0) line = "\xEF\xBB\xBF";
  CivilDateTime c = localNow().civil();
  line += fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  line.append(text).push_back('\n');
  (void)file->Write(line);
}

IPv6ToggleContext defaultIPv6ToggleContext() {
  IPv6ToggleContext ctx;
  // A variable that is set but empty does not count; any other value, even "0", skips the step.
  ctx.skip = !platform::GetEnvOrEmpty("ZUNDRA_NO_IPV6_TOGGLE").empty();
  ctx.dataDirectory = proxyHostDataDirectory();
  ctx.runToggle = [] { return platform::DisableIPv6OnAdapters(); };
  std::string traceFile = joinPath({platform::TempDirectory(), kIPv6TraceFileName});
  // The path is captured by value because the returned context outlives this function's locals.
  ctx.trace = [traceFile](std::string_view text) { writeTrace(text, traceFile); };
  ctx.event = [](std::string_view text) { driverEventLog().record(text); };
  ctx.now = [] { return localNow(); };
  return ctx;
}

}  // namespace zundra
