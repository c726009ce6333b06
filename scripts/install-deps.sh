#!/usr/bin/env bash
# Installs every Debian package the project needs, and unpacks V8 (from
# Debian's libnode) into a project-local prefix. Idempotent and quiet when
# everything is already present.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  g++ cmake ninja-build ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-program-options-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-thread-dev
  libpcre3-dev libs2-dev libabsl-dev libsnappy-dev libyaml-cpp-dev
  libstemmer-dev libmurmurhash-dev nlohmann-json3-dev
  # the benchmarks only (bench/, -DTELVO_BUILD_BENCH=ON): the reference
  # store (SQLite) and JSON parser (RapidJSON) the benchmarks run beside, and
  # GNU time for bench/upgrade_check_at_scale.sh
  libsqlite3-dev rapidjson-dev time
  # the partition fault-round test: members under user ids of their own,
  # links cut with packet-dropping nftables rules
  iproute2 nftables
  # the checking builds (scripts/sanitize.sh, scripts/fuzz.sh,
  # scripts/tsan.sh): clang, libFuzzer and the sanitizer runtimes, and
  # llvm-symbolizer for readable stack traces
  clang libclang-rt-14-dev llvm-14
  # runtime libraries of libnode108
  libuv1 libicu72 libc-ares2 libnghttp2-14 libbrotli1 libssl3 zlib1g
)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# V8 comes from Debian's libnode108/libnode-dev, unpacked locally: installing
# libnode-dev would replace the machine's own nodejs package.
prefix="$here/.deps/libnode"
if [[ ! -f "$prefix/.complete" ]]; then
  echo "install-deps: unpacking libnode into $prefix"
  rm -rf "$prefix" && mkdir -p "$prefix/debs"
  # apt prints a warning when it downloads as root into a folder _apt cannot
  # read; keep its output for the failure case only.
  if ! out="$(cd "$prefix/debs" && apt-get download -qq libnode108 libnode-dev 2>&1)"; then
    echo "$out" >&2
    exit 1
  fi
  for deb in "$prefix"/debs/*.deb; do dpkg -x "$deb" "$prefix"; done
  lib="$(find "$prefix" -name 'libnode.so.108' | head -n1)"
  if [[ -z "$lib" || ! -f "$prefix/usr/include/node/v8.h" ]]; then
    echo "install-deps: libnode unpack failed" >&2
    exit 1
  fi
  touch "$prefix/.complete"
fi
