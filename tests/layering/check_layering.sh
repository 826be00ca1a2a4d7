#!/usr/bin/env bash
# check_layering.sh <source tree> <product name>…: checks the include rules of the tree's tracked
# sources (`git ls-files`, so the build's and the editor's own files do not count) and prints each
# line that breaks one, as "path:line: text (the rule)":
# - a file under platform/ includes nothing from app/ and names nothing of the product (the names
#   given, in any letter case): the app hands platform/ the names and values it needs;
# - a service (app/services/) includes no screen (app/screens/);
# - a section of the main window (a folder under app/screens/main_scaffold/) never includes the
#   window's state (main_scaffold_state.h): it reaches the window through its model and the
#   window's operations (common/main_window_model.h, common/main_window_operations.h).
# Exit status 0 when every rule holds, 1 when one is broken, 77 (skipped) outside a git tree.
set -uo pipefail

root=${1:?source tree}
shift
(($# > 0)) || { echo "usage: $0 <source tree> <product name>…" >&2; exit 2; }
productNames=$(printf '%s\n' "$@")

if ! files=$(git -C "$root" -c safe.directory="$root" ls-files -- 'platform/*' 'app/*' 2>/dev/null); then
  echo "$root is not a git work tree: nothing to check"
  exit 77
fi

cd "$root" || exit 1
broken=0

# check <rule> <grep options> <pattern> <file>…: prints the lines of the files that match.
check() {
  local rule=$1 options=$2 pattern=$3
  shift 3
  (($# > 0)) || return 0
  local hits
  hits=$(grep -snH "$options" -- "$pattern" "$@")
  [[ -n $hits ]] || return 0
  while IFS= read -r hit; do
    echo "$hit  ($rule)"
  done <<<"$hits"
  broken=1
}

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
sources() { grep -E '\.(c|cc|cpp|h|hh|hpp|inl)$'; }

mapfile -t platformFiles < <(grep '^platform/' <<<"$files" | sources)
mapfile -t serviceFiles < <(grep '^app/services/' <<<"$files" | sources)
mapfile -t sectionFiles < <(grep -E '^app/screens/main_scaffold/[^/]+/' <<<"$files" | sources)

check "platform/ never includes from app/" -E "${include}app/" "${platformFiles[@]}"
check "platform/ names nothing of the product" -iF "$productNames" "${platformFiles[@]}"
check "a service never includes a screen" -E "${include}app/screens/" "${serviceFiles[@]}"
check "a section never includes the window's state" -E \
  "${include}([^\">]*/)?main_scaffold_state\.h" "${sectionFiles[@]}"

if ((broken)); then
  echo "The lines above break the layering rules (docs/architecture.md)."
  exit 1
fi
echo "Layering holds: ${#platformFiles[@]} platform, ${#serviceFiles[@]} service and" \
  "${#sectionFiles[@]} section sources checked."
