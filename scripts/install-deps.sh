#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking kelvarin needs; with
# --fuzz, also clang 16 and its runtime libraries (libFuzzer and the sanitizer runtimes) for
# `-DKELVARIN_FUZZ=ON` builds, which the test command never makes.
# Idempotent: packages already present are left alone; apt-get update runs once per call.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates python3
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  unicode-data
  b3sum  # independent BLAKE3 digests for golden test vectors
  # real clients of the node's one port: Python gRPC with reflection, a headless browser for
  # gRPC-Web with CORS, and promtool to check the metrics text
  python3-grpcio python3-protobuf chromium prometheus curl
  # formatting
  libfmt-dev
  # block codecs and checksums
  libzstd-dev liblz4-dev libsnappy-dev zlib1g-dev libxxhash-dev libdeflate-dev
  # BLAKE3 C sources (compiled by our own CMake)
  librust-blake3-dev
  # cryptography
  libsodium-dev libssl-dev
  # protobuf and gRPC
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc libabsl-dev
  # text
  libicu-dev libstemmer-dev libonig-dev
  # bitmaps, JSON, SIMD, dense math, HTTP client
  libroaring-dev nlohmann-json3-dev libhwy-dev libeigen3-dev libcurl4-openssl-dev
  # peer engines for the storage benchmark
  librocksdb-dev libleveldb-dev
  libhnswlib-dev  # peer engine for the vector benchmark
  # peer engines for the full-text benchmark
  libxapian-dev libsqlite3-dev
  # peer server for the query benchmark (SQLite above)
  postgresql libpq-dev
)

if [[ "${1:-}" == "--fuzz" ]]; then
  PACKAGES+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
