/*
 * Converts proxy host requests and responses to and from JSON text. Encoding drives one Writer
 * over a string in a fixed key order; decoding goes through json::decodeDocument and a static
 * table that pairs each JSON key with a reader for one member. A record's keys thus stand both in
 * its encoder and in its table, and the two must agree: a key missing from the table is skipped on
 * reading without an error.
 */
#include "contracts/host_protocol.h"

#include "contracts/json.h"
#include "contracts/json_fields.h"

namespace zundra {
namespace {

using json::Reader;
using json::Writer;

// Runs once per sample between beginArray and endArray; the Writer places the comma between
// samples, so none is handled here.
void write(Writer& w, const TrafficSample& t) {
  w.beginObject();
  w.key("processId"), w.value(t.processId);
  w.key("bytesSent"), w.value(t.bytesSent);
  w.key("bytesReceived"), w.value(t.bytesReceived);
  w.key("connectionEstablished"), w.value(t.connectionEstablished);
  w.key("lastError"), w.value(t.lastError);
  w.endObject();
}

Status readSample(Reader& r, TrafficSample& t) {
  using T = TrafficSample;
  static const std::array<json::Field<T>, 5> fields{{
      ZUNDRA_JSON_FIELD(T, "processId", processId),
      ZUNDRA_JSON_FIELD(T, "bytesSent", bytesSent),
      ZUNDRA_JSON_FIELD(T, "bytesReceived", bytesReceived),
      ZUNDRA_JSON_FIELD(T, "connectionEstablished", connectionEstablished),
      ZUNDRA_JSON_FIELD(T, "lastError", lastError),
  }};
  // The name is used only in the type error, for example when a sample is a number instead of an
  // object.
  return json::decodeObject(r, t, fields, "trafficSample");
}

Status readRequest(Reader& r, ProxyHostRequest& q) {
  using T = ProxyHostRequest;
  // The count must match the list. A larger count would add entries with an empty key and a null
  // decoder, which the JSON key "" would match.
  static const std::array<json::Field<T>, 14> fields{{
      ZUNDRA_JSON_FIELD(T, "version", version),
      ZUNDRA_JSON_FIELD(T, "requestId", requestId),
      ZUNDRA_JSON_FIELD(T, "command", command),
      ZUNDRA_JSON_FIELD(T, "processId", processId),
      ZUNDRA_JSON_FIELD(T, "processIds", processIds),
      ZUNDRA_JSON_FIELD(T, "targetProcessNames", targetProcessNames),
      ZUNDRA_JSON_FIELD(T, "blockLocalIp", blockLocalIp),
      ZUNDRA_JSON_FIELD(T, "host", host),
      ZUNDRA_JSON_FIELD(T, "port", port),
      ZUNDRA_JSON_FIELD(T, "username", username),
      ZUNDRA_JSON_FIELD(T, "password", password),
      ZUNDRA_JSON_FIELD(T, "protocol", protocol),
      ZUNDRA_JSON_FIELD(T, "method", method),
      ZUNDRA_JSON_FIELD(T, "udpCapable", udpCapable),
  }};
  return json::decodeObject(r, q, fields, "hostRequest");
}

Status readResponse(Reader& r, ProxyHostResponse& p) {
  using T = ProxyHostResponse;
  static const std::array<json::Field<T>, 11> fields{{
      ZUNDRA_JSON_FIELD(T, "version", version),
      ZUNDRA_JSON_FIELD(T, "requestId", requestId),
      ZUNDRA_JSON_FIELD(T, "success", success),
      ZUNDRA_JSON_FIELD(T, "errorCode", errorCode),
      ZUNDRA_JSON_FIELD(T, "message", message),
      ZUNDRA_JSON_FIELD(T, "driverReady", driverReady),
      ZUNDRA_JSON_FIELD(T, "bytesSent", bytesSent),
      ZUNDRA_JSON_FIELD(T, "bytesReceived", bytesReceived),
      ZUNDRA_JSON_FIELD(T, "connectionEstablished", connectionEstablished),
      ZUNDRA_JSON_FIELD(T, "lastError", lastError),
      {"traffic",
       [](Reader& rr, T& o) {
         // The lambda captures nothing because Field::decode is a plain function pointer.
         // decodeArray empties the vector before filling it, so a repeated "traffic" array
         // replaces the earlier one; a null element becomes a default sample.
         return json::decodeArray(rr, o.traffic, "traffic", [](Reader& r2, TrafficSample& t) { return readSample(r2, t); });
       }},
  }};
  return json::decodeObject(r, p, fields, "hostResponse");
}

}  // namespace

// The Writer escapes a line feed inside any string, so the result stays on one line, as the
// connection's framing needs.
std::string encodeJson(const ProxyHostRequest& q) {
  std::string out;
  // A first guess that saves regrowth: 10 ids reserve 376 bytes. Longer text still fits, since the
  // string grows.
  out.reserve(256 + 12 * q.processIds.size());
  Writer w(out);
  w.beginObject();
  w.key("version"), w.value(q.version);
  w.key("requestId"), w.value(q.requestId);
  // The Writer has no overload for a scoped enum, so the number is sent: QueryTrafficBatch goes
  // out as 7.
  w.key("command"), w.value(static_cast<int64_t>(q.command));
  w.key("processId"), w.value(q.processId);
  if (!q.processIds.empty()) {
    w.key("processIds");
    w.beginArray();
    for (int64_t id : q.processIds) w.value(id);
    w.endArray();
  }
  w.key("targetProcessNames");
  // Unlike processIds, this key stays when the list is empty and carries null, which decodeArray
  // reads back as an empty list.
  if (q.targetProcessNames.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& n : q.targetProcessNames) w.value(n);
    w.endArray();
  }
  w.key("blockLocalIp"), w.value(q.blockLocalIp);
  w.key("host"), w.value(q.host);
  w.key("port"), w.value(q.port);
  w.key("username"), w.value(q.username);
  w.key("password"), w.value(q.password);
  w.key("protocol"), w.value(q.protocol);
  w.key("method"), w.value(q.method);
  w.key("udpCapable"), w.value(q.udpCapable);
  w.endObject();
  return out;
}

std::string encodeJson(const ProxyHostResponse& p) {
  std::string out;
  out.reserve(256 + 128 * p.traffic.size());
  Writer w(out);
  w.beginObject();
  w.key("version"), w.value(p.version);
  w.key("requestId"), w.value(p.requestId);
  w.key("success"), w.value(p.success);
  w.key("errorCode"), w.value(p.errorCode);
  w.key("message"), w.value(p.message);
  w.key("driverReady"), w.value(p.driverReady);
  w.key("bytesSent"), w.value(p.bytesSent);
  w.key("bytesReceived"), w.value(p.bytesReceived);
  w.key("connectionEstablished"), w.value(p.connectionEstablished);
  w.key("lastError"), w.value(p.lastError);
  if (!p.traffic.empty()) {
    w.key("traffic");
    w.beginArray();
    for (const auto& t : p.traffic) write(w, t);
    w.endArray();
  }
  w.endObject();
  return out;
}

// Keys absent from the text leave their members of `out` untouched, and so does a document that is
// just null; pass a fresh record unless old values should remain.
Status decodeJson(std::string_view line, ProxyHostRequest& out) { return json::decodeDocument(line, out, readRequest); }
Status decodeJson(std::string_view line, ProxyHostResponse& out) { return json::decodeDocument(line, out, readResponse); }

}  // namespace zundra
