#!/usr/bin/env bash
# Puts the two reference packages of gen_expected.js into git-ignored folders:
# tokenizers 0.23.2 (through scripts/setup.sh's opt-in step) and onnxruntime-node 1.30.0
# with onnxruntime-common, unpacked from their registry tarballs after checking them
# against the registry's integrity hash. `npm install onnxruntime-node` is not used: its
# install script downloads more from the internet.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DEST="$ROOT/third_party/ort-node/node_modules"
VERSION=1.30.0

if ! node -e "require('$ROOT/third_party/node/node_modules/tokenizers')" 2>/dev/null; then
  mkdir -p "$ROOT/third_party/node"
  cache="$(mktemp -d)"
  (cd "$ROOT/third_party/node" && npm_config_cache="$cache" npm install --no-save --no-package-lock \
    --ignore-scripts --no-audit --no-fund --silent tokenizers@0.23.2)
  rm -rf "$cache"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for pkg in onnxruntime-common onnxruntime-node; do
  [[ -f "$DEST/$pkg/package.json" ]] && continue
  want="$(npm view "$pkg@$VERSION" dist.integrity)"
  (cd "$work" && npm_config_cache="$work/cache" npm pack --silent "$pkg@$VERSION" >/dev/null)
  tgz="$work/$pkg-$VERSION.tgz"
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  [[ "$got" == "$want" ]] || { echo "integrity mismatch for $pkg@$VERSION" >&2; exit 1; }
  mkdir -p "$DEST/$pkg"
  tar -xzf "$tgz" -C "$DEST/$pkg" --strip-components=1
done
node -e "const o = require('$DEST/onnxruntime-node'); console.log('onnxruntime-node', o.env.versions.node)"
