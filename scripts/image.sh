#!/usr/bin/env bash
# make image: builds the server image from the working tree and prints its size.
#
# Uses docker or podman when one of them works here, otherwise buildah with chroot isolation
# (no daemon, no cgroups). When debian:12 / debian:12-slim cannot be pulled, makes them once
# with debootstrap (minbase, bookworm) from the Debian mirror apt on this machine uses.
# A CA bundle reaches the build's RUN steps as the build secret "ca" (for networks that
# intercept TLS); it is mounted while they run and never stored in a layer.
#
#   TAVRIN_IMAGE       image name (tavrin:0.9.9)
#   TAVRIN_CA_BUNDLE   CA bundle for the build (/etc/ssl/certs/ca-certificates.crt; "" for none)
#   TAVRIN_IMAGE_TOOL  docker, podman or buildah instead of the first that works
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
IMAGE="${TAVRIN_IMAGE:-tavrin:0.9.9}"
CA="${TAVRIN_CA_BUNDLE-/etc/ssl/certs/ca-certificates.crt}"
BASES=(debian:12 debian:12-slim)

say() { printf 'image: %s\n' "$*"; }
die() { printf 'image: %s\n' "$*" >&2; exit 1; }

pick_tool() {
  if [[ -n "${TAVRIN_IMAGE_TOOL:-}" ]]; then echo "$TAVRIN_IMAGE_TOOL"; return; fi
  local t
  for t in docker podman; do
    if command -v "$t" >/dev/null && "$t" info >/dev/null 2>&1; then echo "$t"; return; fi
  done
  command -v buildah >/dev/null && { echo buildah; return; }
  die "no docker or podman that answers, and no buildah (apt-get install buildah)"
}
TOOL="$(pick_tool)"

have_image() {
  case "$TOOL" in
    docker) docker image inspect "$1" >/dev/null 2>&1 ;;
    podman) podman image exists "$1" ;;
    buildah) buildah inspect --type image "$1" >/dev/null 2>&1 ;;
  esac
}

# The mirror apt here uses for bookworm, and its security mirror.
host_mirror() { # LABEL CODENAME DEFAULT
  local uri
  uri="$(apt-get indextargets --format '$(LABEL) $(CODENAME) $(REPO_URI)' 2>/dev/null |
    awk -v l="$1" -v c="$2" '$1 == l && $2 == c {print $3; exit}')"
  echo "${uri:-$3}"
}

import_rootfs() { # TARBALL NAME
  case "$TOOL" in
    docker) docker import --change 'CMD ["bash"]' "$1" "$2" >/dev/null ;;
    podman) podman import --change 'CMD=["bash"]' "$1" "docker.io/library/$2" >/dev/null ;;
    buildah)
      local ctr
      ctr="$(buildah from scratch)"
      buildah add "$ctr" "$1" / >/dev/null
      buildah config --cmd bash --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$ctr"
      buildah commit --rm --quiet "$ctr" "docker.io/library/$2" >/dev/null ;;
  esac
}

make_bases() {
  command -v debootstrap >/dev/null || die "cannot pull ${BASES[*]} and no debootstrap to make them (apt-get install debootstrap)"
  [[ $(id -u) -eq 0 ]] || die "making the base images with debootstrap needs root"
  local mirror security started
  mirror="$(host_mirror Debian bookworm http://deb.debian.org/debian/)"
  security="$(host_mirror Debian-Security bookworm-security http://deb.debian.org/debian-security/)"
  work="$(mktemp -d /var/tmp/tavrin-base.XXXXXX)"
  started=$SECONDS
  say "debootstrap bookworm (minbase) from $mirror"
  debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; die "debootstrap failed"; }
  rm -f "$work/root/etc/apt/sources.list"
  cat >"$work/root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  # As in the published images: no package lists, caches or logs of the bootstrap.
  rm -rf "$work"/root/var/lib/apt/lists/* "$work"/root/var/cache/apt/*.bin \
    "$work"/root/var/cache/apt/archives/*.deb "$work"/root/var/log/*.log "$work"/root/tmp/*
  : >"$work/root/etc/hostname"
  # A container runtime provides /dev, /proc and /sys.
  tar -C "$work/root" --numeric-owner --exclude='./dev/*' --exclude='./proc/*' --exclude='./sys/*' \
    -cf "$work/debian12.tar" .
  have_image debian:12 || { import_rootfs "$work/debian12.tar" debian:12; say "imported debian:12"; }

  # The slim variant: documentation, manuals and translations removed and kept out by dpkg.
  mkdir -p "$work/root/etc/dpkg/dpkg.cfg.d"
  cat >"$work/root/etc/dpkg/dpkg.cfg.d/docker" <<'EOF'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/lintian/*
path-exclude /usr/share/linda/*
path-exclude /usr/share/locale/*
EOF
  find "$work/root/usr/share/doc" -mindepth 1 ! -type d ! -name copyright -delete
  find "$work/root/usr/share/doc" -mindepth 1 -type d -empty -delete
  rm -rf "$work"/root/usr/share/{man,groff,info,lintian,linda,locale}/*
  tar -C "$work/root" --numeric-owner --exclude='./dev/*' --exclude='./proc/*' --exclude='./sys/*' \
    -cf "$work/debian12-slim.tar" .
  have_image debian:12-slim || { import_rootfs "$work/debian12-slim.tar" debian:12-slim; say "imported debian:12-slim"; }
  say "base images made in $((SECONDS - started)) s"
}

work=""
trap '[[ -z "$work" ]] || rm -rf "$work"' EXIT

say "tool: $TOOL"
missing=()
for b in "${BASES[@]}"; do
  have_image "$b" && continue
  say "pulling $b"
  timeout 300 "$TOOL" pull "docker.io/library/$b" >/dev/null 2>&1 || missing+=("$b")
done
if ((${#missing[@]})); then
  say "cannot pull ${missing[*]}; making them with debootstrap"
  make_bases
fi

secret=()
if [[ -n "$CA" ]]; then
  [[ -r "$CA" ]] || die "TAVRIN_CA_BUNDLE $CA is not a readable file"
  secret=(--secret "id=ca,src=$CA")
  say "CA bundle for the build: $CA"
fi

started=$SECONDS
cd "$ROOT"
case "$TOOL" in
  # The bases are local by now: never ask a registry again.
  docker) DOCKER_BUILDKIT=1 docker build --pull=false "${secret[@]}" -t "$IMAGE" . ;;
  podman) podman build --pull=never --format docker "${secret[@]}" -t "$IMAGE" . ;;
  # docker format keeps HEALTHCHECK; --layers reuses the setup step while only sources change.
  buildah) buildah bud --isolation chroot --pull-never --format docker --layers "${secret[@]}" -t "$IMAGE" . ;;
esac
build_seconds=$((SECONDS - started))

case "$TOOL" in
  docker) size="$(($(docker image inspect --format '{{.Size}}' "$IMAGE") / 1000000)) MB" ;;
  podman) size="$(($(podman image inspect --format '{{.Size}}' "$IMAGE") / 1000000)) MB" ;;
  buildah) size="$(buildah images --noheading --format '{{.Size}}' "$IMAGE" | head -n1)" ;;
esac
say "built $IMAGE in ${build_seconds} s"
say "size of $IMAGE: $size"
