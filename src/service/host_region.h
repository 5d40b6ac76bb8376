#pragma once
// The region of a node's host: an IP literal is looked up directly, a host name after the
// system resolver. Every miss is "未知地区"; nothing here logs.

#include <stop_token>
#include <string>
#include <string_view>

#include "service/region_database.h"

namespace zundra {

// The process-wide database from "Data/zunddb.ipdb" beside the program, loaded by the first
// caller; null when the file is missing or damaged, for the life of the process.
const IPRegionDatabase* defaultRegionDatabase();

// The region of `host` in `db` (null: no database). Resolving a host name ends early when
// `stop` fires.
std::string LookupHostRegion(std::stop_token stop, std::string_view host, const IPRegionDatabase* db);
// The same with the process-wide database.
inline std::string LookupHostRegion(std::stop_token stop, std::string_view host) {
  return LookupHostRegion(std::move(stop), host, defaultRegionDatabase());
}

}  // namespace zundra
