#!/usr/bin/env bash
# Fetches the public data the region database (Data/zunddb.ipdb) is built from, once, into
# .cache/region-data/: country ranges from @ip-location-db/geo-whois-asn-country and the
# Chinese territory names of cldr-localenames-full, both from the npm registry at pinned
# versions. A second run finds the cache and fetches nothing. When the registry cannot be
# reached it says so and leaves the build without the file (every region is then "未知地区").
set -uo pipefail
cd "$(dirname "$0")/.."

geo_package=@ip-location-db/geo-whois-asn-country
geo_version=2.3.2026061719
cldr_package=cldr-localenames-full
cldr_version=48.2.0

dest=.cache/region-data
stamp="$dest/fetched-geo-$geo_version-cldr-$cldr_version"
if [ -f "$stamp" ]; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && npm pack --silent "$geo_package@$geo_version" "$cldr_package@$cldr_version" >pack.out 2>pack.err); then
  echo "setup: could not fetch the region data from the npm registry" \
       "($geo_package@$geo_version, $cldr_package@$cldr_version):" >&2
  tail -n 3 "$tmp/pack.err" >&2
  echo "setup: the build goes on without Data/zunddb.ipdb (every region reads 未知地区);" \
       "run scripts/setup.sh again once the registry can be reached." >&2
  exit 0
fi

mkdir -p "$tmp/geo" "$tmp/cldr"
if ! tar -xzf "$tmp"/ip-location-db-geo-whois-asn-country-"$geo_version".tgz -C "$tmp/geo" \
       package/geo-whois-asn-country-ipv4.csv package/geo-whois-asn-country-ipv6.csv \
       package/README.md package/NRO_LICENSE package/package.json ||
   ! tar -xzf "$tmp/$cldr_package-$cldr_version.tgz" -C "$tmp/cldr" \
       package/main/zh/territories.json package/LICENSE; then
  echo "setup: the region data packages do not hold the expected files; Data/zunddb.ipdb is not built." >&2
  exit 0
fi

rm -rf "$dest"
mkdir -p "$dest"
cp "$tmp/geo/package/geo-whois-asn-country-ipv4.csv" "$tmp/geo/package/geo-whois-asn-country-ipv6.csv" "$dest/"
cp "$tmp/geo/package/NRO_LICENSE" "$dest/ip-location-db-NRO_LICENSE.txt"
cp "$tmp/geo/package/README.md" "$dest/ip-location-db-README.md"
cp "$tmp/cldr/package/main/zh/territories.json" "$dest/territories-zh.json"
cp "$tmp/cldr/package/LICENSE" "$dest/cldr-LICENSE.txt"
touch "$stamp"
echo "setup: region data fetched ($geo_package@$geo_version, $cldr_package@$cldr_version)"
