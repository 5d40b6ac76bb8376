#pragma once
// Builds a region database file ("zunddb.ipdb" layout) from country ranges and the Chinese
// names of the countries: one record per country ("name\t\t": country, region and city of
// language "CN"), a binary tree over address bits with IPv4 below ::ffff:0:0/96.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra::regiondb {

__extension__ typedef unsigned __int128 Address128;

struct CountryRange {
  Address128 first = 0;  // IPv4 ranges as IPv4-mapped IPv6 addresses
  Address128 last = 0;
  std::string country;  // two-letter code
};

// "first,last,CC" lines of dotted IPv4 or textual IPv6 addresses; blank lines are skipped.
Result<std::vector<CountryRange>> parseCountryRanges(std::string_view csv);

// The "territories" object of CLDR's main/<lang>/territories.json: code -> name.
Result<std::map<std::string, std::string>> parseTerritoryNames(std::string_view json);

struct BuildSummary {
  size_t ranges = 0;         // ranges placed in the tree
  size_t unnamed = 0;        // ranges left out: no name for their country
  size_t nodes = 0;
  size_t records = 0;
};

// The whole file. IPv4 ranges (IPv4-mapped) are placed first; an IPv6 range that would cover
// them keeps out of their part of the tree.
Result<std::string> buildRegionDatabase(std::vector<CountryRange> ranges,
                                        const std::map<std::string, std::string>& names, BuildSummary* summary);

}  // namespace zundra::regiondb
