#!/usr/bin/env bash
# Builds the real mihomo and sing-box at the pinned versions (apps/desktop/config/engine-versions.txt)
# from their Go modules, for the tests that run the client against the real engines. Each lands in
# a cache keyed by engine, version and build recipe:
#   ${KORVALEN_ENGINE_CACHE:-~/.cache/korvalen/engines}/<engine>-<version>/<engine>
# so a machine builds each version once. Needs Go 1.24 or later (/usr/local/go first) and the Go
# module proxy; without them the engines are left unbuilt and the tests that need them say so.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
versions_file="$root/apps/desktop/config/engine-versions.txt"
cache="${KORVALEN_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvalen/engines}"

pinned() { awk -v name="$1" '$1 == name { print $2 }' "$versions_file"; }
mihomo_version="$(pinned mihomo)"
sing_box_version="$(pinned sing-box)"

# The tags and link flags the engines' own release builds use. sing-box's wireguard support is
# left out: the module proxy does not serve the wireguard-go version it needs.
mihomo_recipe="-tags with_gvisor -trimpath -ldflags=-X github.com/metacubex/mihomo/constant.Version=v$mihomo_version -s -w"
sing_box_tags="with_gvisor,with_quic,with_dhcp,with_utls,with_clash_api,badlinkname,tfogo_checklinkname0"
sing_box_recipe="-tags $sing_box_tags -trimpath -ldflags=-X github.com/sagernet/sing-box/constant.Version=$sing_box_version -X runtime.godebugDefault=multipathtcp=0,tlssha1=1 -checklinkname=0 -s -w"

find_go() {
  local candidate
  for candidate in /usr/local/go/bin/go "$(command -v go 2>/dev/null || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    # go1.24 or later: both engines' modules ask for it.
    if "$candidate" env GOVERSION 2>/dev/null |
      awk -F'[go.]' '{ exit !($3 > 1 || ($3 == 1 && $4 >= 24)) }'; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# is_built <dir> <recipe>: the binary is there and was built by this recipe.
is_built() { [ -x "$1/$(basename "$1" | sed 's/-[0-9][0-9.]*$//')" ] && [ -f "$1/recipe" ] &&
  [ "$(cat "$1/recipe")" = "$2" ]; }

mihomo_dir="$cache/mihomo-$mihomo_version"
sing_box_dir="$cache/sing-box-$sing_box_version"
if is_built "$mihomo_dir" "$mihomo_recipe" && is_built "$sing_box_dir" "$sing_box_recipe"; then
  exit 0
fi

if ! go="$(find_go)"; then
  echo "build-engines: no Go 1.24 or later found; the real-engine tests will not run" >&2
  exit 0
fi
export GOTOOLCHAIN=local GOFLAGS=-mod=readonly CGO_ENABLED=0

build_mihomo() {
  is_built "$mihomo_dir" "$mihomo_recipe" && return 0
  echo "build-engines: building mihomo $mihomo_version"
  local started=$SECONDS module source
  # mihomo's module has a replace directive, which `go install module@version` refuses: it is
  # built from its downloaded module source instead, with the module's own go.sum.
  module="$("$go" mod download -json "github.com/metacubex/mihomo@v$mihomo_version" |
    sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
  [ -d "$module" ] || { echo "build-engines: mihomo v$mihomo_version: no module source" >&2; return 1; }
  source="$(mktemp -d)"
  cp -r "$module/." "$source"
  chmod -R u+w "$source"
  mkdir -p "$mihomo_dir"
  (cd "$source" && "$go" build -tags with_gvisor -trimpath \
    -ldflags "-X github.com/metacubex/mihomo/constant.Version=v$mihomo_version -s -w" \
    -o "$mihomo_dir/mihomo.new" .)
  rm -rf "$source"
  mv "$mihomo_dir/mihomo.new" "$mihomo_dir/mihomo"
  printf '%s' "$mihomo_recipe" >"$mihomo_dir/recipe"
  echo "build-engines: mihomo $mihomo_version built in $((SECONDS - started)) s"
}

build_sing_box() {
  is_built "$sing_box_dir" "$sing_box_recipe" && return 0
  echo "build-engines: building sing-box $sing_box_version"
  local started=$SECONDS
  mkdir -p "$sing_box_dir"
  GOBIN="$sing_box_dir/bin.new" "$go" install -tags "$sing_box_tags" -trimpath \
    -ldflags "-X github.com/sagernet/sing-box/constant.Version=$sing_box_version -X runtime.godebugDefault=multipathtcp=0,tlssha1=1 -checklinkname=0 -s -w" \
    "github.com/sagernet/sing-box/cmd/sing-box@v$sing_box_version"
  mv "$sing_box_dir/bin.new/sing-box" "$sing_box_dir/sing-box"
  rmdir "$sing_box_dir/bin.new"
  printf '%s' "$sing_box_recipe" >"$sing_box_dir/recipe"
  echo "build-engines: sing-box $sing_box_version built in $((SECONDS - started)) s"
}

status=0
build_mihomo || { echo "build-engines: mihomo $mihomo_version failed to build" >&2; status=1; }
build_sing_box || { echo "build-engines: sing-box $sing_box_version failed to build" >&2; status=1; }
# A failed build leaves the tests to report the missing engine (outside CI they skip).
exit 0
