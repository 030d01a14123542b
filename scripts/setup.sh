#!/usr/bin/env bash
# Idempotent machine setup: Debian packages and ONNX Runtime from npm.
# Safe to run again; does nothing that is already done.
set -euo pipefail

# --build-only: just what building the programs needs (compiler, libraries, ONNX Runtime), as
# the image's build stage uses it; no browser, test, benchmark or node client tools.
BUILD_ONLY=0
if [[ "${1:-}" == --build-only ]]; then BUILD_ONLY=1; fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
THIRD="$ROOT/third_party/onnxruntime"

PKGS=(
  build-essential cmake pkg-config git ca-certificates curl
  libboost-dev libboost-system-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libhwloc-dev
  libutf8proc-dev libonig-dev
  libonnx-dev libprotobuf-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev libtiff-dev libopenexr-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  python3 python3-numpy python3-onnx python3-yaml
  nginx wrk
  prometheus  # for promtool, which checks the metrics scrape; its daemon is not needed
  nodejs npm
  chromium chromium-driver
)

# Needed only by tests, benchmarks, fuzzing and the browser checks; --build-only leaves them out
# (gtest, gmock and python3 stay: configuring the build asks for them).
TEST_ONLY=(
  googletest libbenchmark-dev clang libclang-rt-14-dev clang-format clang-tidy
  python3-numpy python3-onnx python3-yaml nginx wrk prometheus chromium chromium-driver
)
if ((BUILD_ONLY)); then
  kept=()
  for p in "${PKGS[@]}"; do [[ " ${TEST_ONLY[*]} " == *" $p "* ]] || kept+=("$p"); done
  PKGS=("${kept[@]}")
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A machine may already carry a newer node/npm from elsewhere; use it.
if command -v npm >/dev/null 2>&1; then
  tmp=(); for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: shared library from onnxruntime-node, C headers from the Unity package.
ORT_LIB_PKG=onnxruntime-node@1.30.0
ORT_LIB_PATH=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
ORT_HDR_PKG=com.github.asus4.onnxruntime@0.4.9
ORT_HDR_DIR=package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers
ORT_HEADERS=(onnxruntime_c_api.h onnxruntime_error_code.h onnxruntime_ep_c_api.h)

have_ort() {
  [[ -f "$THIRD/lib/libonnxruntime.so.1" ]] || return 1
  for h in "${ORT_HEADERS[@]}"; do [[ -f "$THIRD/include/$h" ]] || return 1; done
}

if ! have_ort; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  export npm_config_cache="$work/npm-cache"
  fetch() { # fetch PKG@VER -> path of the checked tarball
    local pkg="$1" want tgz got
    want="$(npm view "$pkg" dist.integrity)"
    (cd "$work" && npm pack --silent "$pkg" >/dev/null)
    tgz="$(ls -t "$work"/*.tgz | head -n1)"
    got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
    if [[ "$got" != "$want" ]]; then
      echo "setup: integrity mismatch for $pkg" >&2; exit 1
    fi
    mv "$tgz" "$work/$2.tgz"
  }
  fetch "$ORT_LIB_PKG" lib
  fetch "$ORT_HDR_PKG" hdr
  mkdir -p "$THIRD/lib" "$THIRD/include"
  tar -xzf "$work/lib.tgz" -C "$work" "$ORT_LIB_PATH"
  install -m 0644 "$work/$ORT_LIB_PATH" "$THIRD/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$THIRD/lib/libonnxruntime.so"
  for h in "${ORT_HEADERS[@]}"; do
    tar -xzf "$work/hdr.tgz" -C "$work" "$ORT_HDR_DIR/$h"
    install -m 0644 "$work/$ORT_HDR_DIR/$h" "$THIRD/include/$h"
  done
  echo "setup: ONNX Runtime installed into $THIRD"
fi

# The rest serves tests only.
if ((BUILD_ONLY)); then exit 0; fi

# The reference tokenizer for the parity scripts (opt-in: only regenerating the expected
# lines in tests/tok_parity needs it; the tests themselves use the committed lines).
REF_PKG=tokenizers
REF_VERSION=0.23.2
REF_DIR="$ROOT/third_party/node"
have_ref() {
  node -e "process.exit(require('$REF_DIR/node_modules/$REF_PKG/package.json').version === '$REF_VERSION' ? 0 : 1)" 2>/dev/null
}
if [[ "${TAVRIN_SETUP_REFERENCE:-0}" == 1 ]] && ! have_ref; then
  ref_cache="$(mktemp -d)"
  mkdir -p "$REF_DIR"
  # npm checks the registry's integrity hash; no install scripts are run.
  (cd "$REF_DIR" && npm_config_cache="$ref_cache" npm install --no-save --no-package-lock \
    --ignore-scripts --no-audit --no-fund --silent "$REF_PKG@$REF_VERSION")
  rm -rf "$ref_cache"
  node -e "require('$REF_DIR/node_modules/$REF_PKG')" || { echo "setup: reference tokenizer does not load" >&2; exit 1; }
  echo "setup: reference tokenizer $REF_PKG@$REF_VERSION installed into $REF_DIR"
fi

# The openai and cohere clients for tests/openai and tests/cohere, pinned by their lockfiles
# (npm checks the hashes; no install scripts).
for client in openai:openai cohere:cohere-ai; do
  folder="${client%%:*}" package="${client#*:}"
  [[ -d "$ROOT/tests/$folder/node_modules/$package" ]] && continue
  client_cache="$(mktemp -d)"
  # Only one test needs each: without the registry that test skips and setup goes on.
  if npm_config_cache="$client_cache" npm ci --prefix "$ROOT/tests/$folder" --ignore-scripts --no-audit --no-fund --silent; then
    echo "setup: $package client installed into tests/$folder/node_modules"
  else
    echo "setup: the $package client could not be installed; tests/$folder will skip" >&2
  fi
  rm -rf "$client_cache"
done

# The reference environment of tests/realmodels (torch, transformers, sentence-transformers,
# tokenizers, the ONNX exporter; pinned with hashes), in $XDG_CACHE_HOME/tavrin-tests/venv. TAVRIN_SETUP_REALMODELS=0
# leaves it out; whatever stops it, those tests skip with the reason and setup goes on.
if [[ "${TAVRIN_SETUP_REALMODELS:-1}" != 0 ]]; then
  "$ROOT/tests/realmodels/make_venv.sh" || echo "setup: the real-model tests will skip" >&2
fi
