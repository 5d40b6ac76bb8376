/*
 * Turns requests, responses, snapshots and their records into JSON text and back. Encoding runs
 * from encodeJson, mostly by way of encode, into the write overloads, which hand nested values on
 * to the overload for their type. Decoding runs from decodeJson through json::decodeDocument into
 * the read functions, which match keys against static field tables or read one value directly, and
 * pass failures up as a Status. Both halves must agree on key names and on where null may stand,
 * so a new field needs a line in each. The only mutable state kept between calls is the
 * mutex-guarded cache in snapshotText.
 */
#include "contracts/service_protocol.h"

#include <mutex>

#include "contracts/json.h"
#include "contracts/json_fields.h"

namespace zundra {
namespace {

using json::Reader;
using json::Writer;

// ---- encoding ----

void write(Writer& w, const DateOnly& d) { w.value(d.String()); }

// nullWhenEmpty has no default, so each caller states whether an empty list becomes null or [].
// The third parameter also puts this overload out of reach of the encode template, which passes
// two arguments.
void write(Writer& w, const std::vector<std::string>& list, bool nullWhenEmpty) {
  if (list.empty() && nullWhenEmpty) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : list) w.value(s);
  w.endArray();
}

// The comma operator runs left to right, so each key is out before its value. Optional members
// need an if statement instead, and write null when unset, so the key is present either way. A
// latency of 0 that is set is written as 0, not null.
void write(Writer& w, const NodeRecord& n) {
  w.beginObject();
  w.key("id"), w.value(n.id);
  w.key("enabled"), w.value(n.enabled);
  w.key("host"), w.value(n.host);
  w.key("port"), w.value(n.port);
  w.key("username"), w.value(n.username);
  w.key("password"), w.value(n.password);
  w.key("region"), w.value(n.region);
  w.key("expiresOn");
  if (n.expiresOn) write(w, *n.expiresOn); else w.null();
  w.key("simulatorNumbers"), w.value(n.simulatorNumbers);
  w.key("macAddress"), w.value(n.macAddress);
  w.key("lastLatencyMs");
  if (n.lastLatencyMs) w.value(*n.lastLatencyMs); else w.null();
  w.key("lastHealth"), w.value(n.lastHealth);
  w.key("protocol"), w.value(n.protocol);
  w.key("method"), w.value(n.method);
  // Written as its number, so UdpSupported goes out as 1. Renumbering the enumerators would change
  // the meaning of JSON already written; the same holds for mode and command.
  w.key("udpCapable"), w.value(static_cast<int64_t>(n.udpCapable));
  w.endObject();
}

// An empty list gives [] here. The snapshot overload needs null for it and so tests for emptiness
// before calling.
void write(Writer& w, const std::vector<NodeRecord>& nodes) {
  w.beginArray();
  for (const auto& n : nodes) write(w, n);
  w.endArray();
}

void write(Writer& w, const ProfileSettings& s) {
  w.beginObject();
  w.key("mode"), w.value(static_cast<int64_t>(s.mode));
  w.key("windowsPerNode"), w.value(s.windowsPerNode);
  w.key("blockLocalIp"), w.value(s.blockLocalIp);
  w.key("startUiWithWindows"), w.value(s.startUiWithWindows);
  // Passing false keeps an empty list as [], while a request's nodeIds passes true and goes out as
  // null.
  w.key("customProcessNames"), write(w, s.customProcessNames, false);
  w.key("isActive"), w.value(s.isActive);
  w.endObject();
}

void write(Writer& w, const ProcessIdentity& p) {
  w.beginObject();
  w.key("processId"), w.value(p.processId);
  w.key("creationTimeUtcTicks"), w.value(p.creationTimeUtcTicks);
  w.endObject();
}

void write(Writer& w, const AssignmentSnapshot& a) {
  w.beginObject();
  w.key("process"), write(w, a.process);
  w.key("parentProcessId"), w.value(a.parentProcessId);
  w.key("processName"), w.value(a.processName);
  w.key("nodeId"), w.value(a.nodeId);
  w.key("bytesSent"), w.value(a.bytesSent);
  w.key("bytesReceived"), w.value(a.bytesReceived);
  w.key("state"), w.value(a.state);
  w.key("detectionLatencyMs"), w.value(a.detectionLatencyMs);
  w.key("lastError"), w.value(a.lastError);
  w.endObject();
}

void write(Writer& w, const HealthSnapshot& h) {
  w.beginObject();
  w.key("serviceHealthy"), w.value(h.serviceHealthy);
  w.key("proxyHostHealthy"), w.value(h.proxyHostHealthy);
  w.key("driverReady"), w.value(h.driverReady);
  w.key("message"), w.value(h.message);
  // Goes out as RFC 3339 text in UTC; readTime is the matching reader.
  w.key("updatedAt"), w.value(formatRfc3339Utc(h.updatedAt));
  w.endObject();
}

void write(Writer& w, const ServiceSnapshot& s) {
  w.beginObject();
  w.key("nodes");
  if (s.nodes.empty()) w.null(); else write(w, s.nodes);
  w.key("settings"), write(w, s.settings);
  w.key("assignments");
  w.beginArray();
  for (const auto& a : s.assignments) write(w, a);
  w.endArray();
  w.key("health"), write(w, s.health);
  w.endObject();
}

// Unset optional members keep their key and get null. A node list that is set but empty is written
// as [], so the text still tells it apart from a list that was not given.
void write(Writer& w, const ServiceRequest& q) {
  w.beginObject();
  w.key("version"), w.value(q.version);
  w.key("requestId"), w.value(q.requestId);
  w.key("command"), w.value(static_cast<int64_t>(q.command));
  w.key("nodes");
  if (q.nodes) write(w, *q.nodes); else w.null();
  w.key("settings");
  if (q.settings) write(w, *q.settings); else w.null();
  w.key("processId");
  if (q.processId) w.value(*q.processId); else w.null();
  w.key("nodeIds"), write(w, q.nodeIds, true);
  w.key("toggleIpv6");
  if (q.toggleIpv6) w.value(*q.toggleIpv6); else w.null();
  w.endObject();
}

// The text of the last snapshot written. A snapshot is never changed once shared, and the
// service hands the same one to every client while the machine's state stays as it was, so its
// text is made once rather than for each answer.
std::shared_ptr<const std::string> snapshotText(const std::shared_ptr<const ServiceSnapshot>& snapshot) {
  // These statics are shared between threads and guarded by mu. lastText is the encoding of
  // lastSnapshot, so the two must be replaced together under one lock. Only one pair is kept:
  // answers that alternate between two snapshots encode again at each change.
  static std::mutex mu;
  static std::shared_ptr<const ServiceSnapshot> lastSnapshot;
  static std::shared_ptr<const std::string> lastText;
  {
    std::lock_guard lock(mu);
    // Comparing addresses is enough because lastSnapshot owns its object, so no new snapshot can
    // appear at that address while it is cached. The argument must not be null: it would match the
    // cache's initial state and yield a null text. The response overload tests for null before
    // calling.
    if (lastSnapshot == snapshot) return lastText;
  }
  // Encoding happens with the lock released, so threads that want the cached text need not wait
  // for it. Two threads that miss on the same snapshot may both encode it; their texts are equal,
  // and the later store replaces the earlier one.
  auto text = std::make_shared<const std::string>(encodeJson(*snapshot));
  std::lock_guard lock(mu);
  lastSnapshot = snapshot;
  lastText = text;
  return text;
}

void write(Writer& w, const ServiceResponse& p) {
  w.beginObject();
  w.key("version"), w.value(p.version);
  w.key("requestId"), w.value(p.requestId);
  w.key("success"), w.value(p.success);
  w.key("errorCode"), w.value(p.errorCode);
  w.key("message"), w.value(p.message);
  w.key("snapshot");
  // The temporary shared_ptr lives until the end of the full expression, so the text outlasts the
  // raw call even if another thread replaces the cached one meanwhile. The text is already a
  // complete JSON object and goes in without being encoded again.
  if (p.snapshot) w.raw(*snapshotText(p.snapshot)); else w.null();
  w.key("value");
  if (p.value) w.value(*p.value); else w.null();
  w.endObject();
}

// Has to stay below the write overloads: ordinary lookup from a template sees only what is
// declared before it, and argument-dependent lookup does not search the unnamed namespace. reserve
// sets the starting capacity, not a limit, so longer text just makes the string grow.
template <typename T>
std::string encode(const T& v, size_t reserve = 256) {
  std::string out;
  out.reserve(reserve);
  Writer w(out);
  write(w, v);
  return out;
}

// ---- decoding ----

Status readDate(Reader& r, DateOnly& d, std::string_view key) {
  // Null and "" both succeed without touching d, so the value it held before stays. Other text
  // must pass ParseDateOnly, and d is assigned only after that, so a bad date does not change it
  // either.
  json::Kind k = r.peek();
  if (k == json::Kind::Null) return r.readNull();
  if (k != json::Kind::String) {
    // An invalid token has no type to report, so the status of skipValue is returned in place of a
    // type error.
    if (k == json::Kind::Invalid) return r.skipValue();
    return r.typeError(k, key, "DateOnly");
  }
  auto s = r.readString();
  if (!s) return s.error();
  if (s->empty()) return {};
  auto parsed = ParseDateOnly(*s);
  if (!parsed) return parsed.error();
  d = *parsed;
  return {};
}

Status readOptionalDate(Reader& r, std::optional<DateOnly>& d, std::string_view key) {
  // The lambda carries key along, because decodeOptional passes its callback only the reader and
  // the value. An unset optional never equals a DateOnly, so the test that follows resets only a
  // date that is present and all zero.
  Status st = json::decodeOptional(r, d, [key](Reader& rr, DateOnly& value) { return readDate(rr, value, key); });
  // An empty text leaves the all-zero date, which no real date equals: it means no expiry date,
  // as the store reads it back, so memory and disk agree across a restart.
  if (st.ok() && d == DateOnly{}) d.reset();
  return st;
}

Status readNode(Reader& r, NodeRecord& n);
Status readSettings(Reader& r, ProfileSettings& s);

Status readNodes(Reader& r, std::vector<NodeRecord>& v, std::string_view key) {
  return json::decodeArray(r, v, key, [](Reader& rr, NodeRecord& n) { return readNode(rr, n); });
}

Status readNode(Reader& r, NodeRecord& n) {
  using T = NodeRecord;
  // Built once, on the first call, and reused by later ones. The array size must match the rows: a
  // smaller number does not compile, and a larger one adds trailing entries that no row fills.
  // expiresOn has its own reader because an empty text has to end up as no date.
  static const std::array<json::Field<T>, 15> fields{{
      ZUNDRA_JSON_FIELD(T, "id", id),
      ZUNDRA_JSON_FIELD(T, "enabled", enabled),
      ZUNDRA_JSON_FIELD(T, "host", host),
      ZUNDRA_JSON_FIELD(T, "port", port),
      ZUNDRA_JSON_FIELD(T, "username", username),
      ZUNDRA_JSON_FIELD(T, "password", password),
      ZUNDRA_JSON_FIELD(T, "region", region),
      {"expiresOn", [](Reader& rr, T& o) { return readOptionalDate(rr, o.expiresOn, "expiresOn"); }},
      ZUNDRA_JSON_FIELD(T, "simulatorNumbers", simulatorNumbers),
      ZUNDRA_JSON_FIELD(T, "macAddress", macAddress),
      ZUNDRA_JSON_FIELD(T, "lastLatencyMs", lastLatencyMs),
      ZUNDRA_JSON_FIELD(T, "lastHealth", lastHealth),
      ZUNDRA_JSON_FIELD(T, "protocol", protocol),
      ZUNDRA_JSON_FIELD(T, "method", method),
      ZUNDRA_JSON_FIELD(T, "udpCapable", udpCapable),
  }};
  return json::decodeObject(r, n, fields, "NodeRecord");
}

Status readSettings(Reader& r, ProfileSettings& s) {
  using T = ProfileSettings;
  static const std::array<json::Field<T>, 6> fields{{
      ZUNDRA_JSON_FIELD(T, "mode", mode),
      ZUNDRA_JSON_FIELD(T, "windowsPerNode", windowsPerNode),
      ZUNDRA_JSON_FIELD(T, "blockLocalIp", blockLocalIp),
      ZUNDRA_JSON_FIELD(T, "startUiWithWindows", startUiWithWindows),
      ZUNDRA_JSON_FIELD(T, "customProcessNames", customProcessNames),
      ZUNDRA_JSON_FIELD(T, "isActive", isActive),
  }};
  return json::decodeObject(r, s, fields, "ProfileSettings");
}

Status readIdentity(Reader& r, ProcessIdentity& p) {
  using T = ProcessIdentity;
  static const std::array<json::Field<T>, 2> fields{{
      ZUNDRA_JSON_FIELD(T, "processId", processId),
      ZUNDRA_JSON_FIELD(T, "creationTimeUtcTicks", creationTimeUtcTicks),
  }};
  return json::decodeObject(r, p, fields, "ProcessIdentity");
}

Status readAssignment(Reader& r, AssignmentSnapshot& a) {
  using T = AssignmentSnapshot;
  // process is a nested object, so its row calls readIdentity to fill o.process in place; the
  // other rows are plain values.
  static const std::array<json::Field<T>, 9> fields{{
      {"process", [](Reader& rr, T& o) { return readIdentity(rr, o.process); }},
      ZUNDRA_JSON_FIELD(T, "parentProcessId", parentProcessId),
      ZUNDRA_JSON_FIELD(T, "processName", processName),
      ZUNDRA_JSON_FIELD(T, "nodeId", nodeId),
      ZUNDRA_JSON_FIELD(T, "bytesSent", bytesSent),
      ZUNDRA_JSON_FIELD(T, "bytesReceived", bytesReceived),
      ZUNDRA_JSON_FIELD(T, "state", state),
      ZUNDRA_JSON_FIELD(T, "detectionLatencyMs", detectionLatencyMs),
      ZUNDRA_JSON_FIELD(T, "lastError", lastError),
  }};
  return json::decodeObject(r, a, fields, "AssignmentSnapshot");
}

// Follows the steps of readDate except for empty text, which goes to parseRfc3339 like any other
// string instead of being accepted as no change. t is assigned only after a successful parse.
Status readTime(Reader& r, UtcTime& t, std::string_view key) {
  json::Kind k = r.peek();
  if (k == json::Kind::Null) return r.readNull();
  if (k != json::Kind::String) {
    if (k == json::Kind::Invalid) return r.skipValue();
    return r.typeError(k, key, "time");
  }
  auto s = r.readString();
  if (!s) return s.error();
  auto parsed = parseRfc3339(*s);
  if (!parsed) return parsed.error();
  t = *parsed;
  return {};
}

Status readHealth(Reader& r, HealthSnapshot& h) {
  using T = HealthSnapshot;
  static const std::array<json::Field<T>, 5> fields{{
      ZUNDRA_JSON_FIELD(T, "serviceHealthy", serviceHealthy),
      ZUNDRA_JSON_FIELD(T, "proxyHostHealthy", proxyHostHealthy),
      ZUNDRA_JSON_FIELD(T, "driverReady", driverReady),
      ZUNDRA_JSON_FIELD(T, "message", message),
      {"updatedAt", [](Reader& rr, T& o) { return readTime(rr, o.updatedAt, "updatedAt"); }},
  }};
  return json::decodeObject(r, h, fields, "HealthSnapshot");
}

Status readSnapshot(Reader& r, ServiceSnapshot& s) {
  using T = ServiceSnapshot;
  // The four members are nested objects or arrays, so each row hands over to the reader for its
  // part and returns that reader's Status, which carries an inner failure outwards.
  static const std::array<json::Field<T>, 4> fields{{
      {"nodes", [](Reader& rr, T& o) { return readNodes(rr, o.nodes, "nodes"); }},
      {"settings", [](Reader& rr, T& o) { return readSettings(rr, o.settings); }},
      {"assignments",
       [](Reader& rr, T& o) {
         return json::decodeArray(rr, o.assignments, "assignments",
                                  [](Reader& r2, AssignmentSnapshot& a) { return readAssignment(r2, a); });
       }},
      {"health", [](Reader& rr, T& o) { return readHealth(rr, o.health); }},
  }};
  return json::decodeObject(r, s, fields, "ServiceSnapshot");
}

Status readRequest(Reader& r, ServiceRequest& q) {
  using T = ServiceRequest;
  // nodes, settings, processId and toggleIpv6 are optional, so the decoded request can hold them
  // as not given. nodeIds is a plain vector: once decoded, a list left out and an empty one look
  // the same.
  static const std::array<json::Field<T>, 8> fields{{
      ZUNDRA_JSON_FIELD(T, "version", version),
      ZUNDRA_JSON_FIELD(T, "requestId", requestId),
      ZUNDRA_JSON_FIELD(T, "command", command),
      {"nodes",
       [](Reader& rr, T& o) {
         return json::decodeOptional(rr, o.nodes,
                                     [](Reader& r2, std::vector<NodeRecord>& v) { return readNodes(r2, v, "nodes"); });
       }},
      {"settings", [](Reader& rr, T& o) { return json::decodeOptional(rr, o.settings, readSettings); }},
      ZUNDRA_JSON_FIELD(T, "processId", processId),
      ZUNDRA_JSON_FIELD(T, "nodeIds", nodeIds),
      ZUNDRA_JSON_FIELD(T, "toggleIpv6", toggleIpv6),
  }};
  return json::decodeObject(r, q, fields, "ServiceRequest");
}

Status readResponse(Reader& r, ServiceResponse& p) {
  using T = ServiceResponse;
  static const std::array<json::Field<T>, 7> fields{{
      ZUNDRA_JSON_FIELD(T, "version", version),
      ZUNDRA_JSON_FIELD(T, "requestId", requestId),
      ZUNDRA_JSON_FIELD(T, "success", success),
      ZUNDRA_JSON_FIELD(T, "errorCode", errorCode),
      ZUNDRA_JSON_FIELD(T, "message", message),
      {"snapshot", [](Reader& rr, T& o) { return json::decodeOptional(rr, o.snapshot, readSnapshot); }},
      {"value",
       [](Reader& rr, T& o) {
         return json::decodeOptional(rr, o.value, [](Reader& r2, std::string& v) { return json::readField(r2, v, "value"); });
       }},
  }};
  return json::decodeObject(r, p, fields, "ServiceResponse");
}

}  // namespace

// A defaulted comparison would compare the snapshot pointers by address, making two responses
// decoded from the same text unequal. Here a shared pointer, or null on both sides, matches
// without a deep comparison, and null against a set one is unequal. As the members are listed by
// hand, a new member of ServiceResponse needs its own clause.
bool operator==(const ServiceResponse& a, const ServiceResponse& b) {
  const bool sameSnapshot = a.snapshot == b.snapshot || (a.snapshot && b.snapshot && *a.snapshot == *b.snapshot);
  return sameSnapshot && a.version == b.version && a.requestId == b.requestId && a.success == b.success &&
         a.errorCode == b.errorCode && a.message == b.message && a.value == b.value;
}

std::string encodeJson(const ServiceRequest& v) { return encode(v); }
std::string encodeJson(const ServiceResponse& v) {
  // Estimates the size from the list lengths to save regrowth: 10 nodes and 5 assignments reserve
  // 512 + 400 * 15 = 6512 bytes. A poor estimate costs time or memory but does not alter the text.
  return encode(v, v.snapshot ? 512 + 400 * (v.snapshot->nodes.size() + v.snapshot->assignments.size()) : 256);
}
// snapshotText fills its cache through this overload. A direct call neither reads nor updates that
// cache and encodes afresh.
std::string encodeJson(const ServiceSnapshot& v) { return encode(v, 512 + 400 * (v.nodes.size() + v.assignments.size())); }
std::string encodeJson(const NodeRecord& v) { return encode(v); }
// An empty list reserves 64 bytes and gives []; three nodes reserve 64 + 400 * 3 = 1264.
std::string encodeJson(const std::vector<NodeRecord>& v) { return encode(v, 64 + 400 * v.size()); }
std::string encodeJson(const ProfileSettings& v) { return encode(v); }
std::string encodeJson(const DateOnly& v) { return encode(v, 16); }
// Builds its own Writer because the string list overload of write takes a third argument that
// encode does not pass. With false, an empty list comes out as [].
std::string encodeJson(const std::vector<std::string>& v) {
  std::string out;
  Writer w(out);
  write(w, v, false);
  return out;
}

Status decodeJson(std::string_view text, ServiceRequest& out) { return json::decodeDocument(text, out, readRequest); }
Status decodeJson(std::string_view text, ServiceResponse& out) { return json::decodeDocument(text, out, readResponse); }
Status decodeJson(std::string_view text, ServiceSnapshot& out) { return json::decodeDocument(text, out, readSnapshot); }
Status decodeJson(std::string_view text, NodeRecord& out) { return json::decodeDocument(text, out, readNode); }
// A document that is only a list has no key around it, so the lambda supplies "nodes" as the name
// that readNodes expects. The date and string list overloads supply fixed names in the same way.
Status decodeJson(std::string_view text, std::vector<NodeRecord>& out) {
  return json::decodeDocument(text, out, [](Reader& r, std::vector<NodeRecord>& v) { return readNodes(r, v, "nodes"); });
}
Status decodeJson(std::string_view text, ProfileSettings& out) { return json::decodeDocument(text, out, readSettings); }
Status decodeJson(std::string_view text, DateOnly& out) {
  return json::decodeDocument(text, out, [](Reader& r, DateOnly& d) { return readDate(r, d, "DateOnly"); });
}
Status decodeJson(std::string_view text, std::vector<std::string>& out) {
  return json::decodeDocument(text, out,
                              [](Reader& r, std::vector<std::string>& v) { return json::readField(r, v, "list"); });
}

}  // namespace zundra
