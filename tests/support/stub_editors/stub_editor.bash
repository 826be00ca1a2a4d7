#!/bin/bash
# A stand-in for an editor's command-line tool: code, cursor, antigravity, antigravity-ide and
# code-server are links to this script, which takes its name from the link it was started by.
#
# State under $HOME/.stub-editors/<name>/:
#   calls      one line per call: the name and each argument, separated by tabs
#   packages   one line per --install-extension: the package's path and its SHA-256, tab-separated
#   hang.pid   the pid of the sleeping child of a hanging call
#   extensions.list   the installed extensions, "id@version" a line (code-server: in the
#                     --extensions-dir folder when given, else $HOME/.local/share/code-server/extensions)
#
# code-server also answers --version (4.100.3) and, given --bind-addr first, becomes the fake
# code-server named in $HOME/.stub-editors/code-server/serve (tools/sandbox/fake_code_server.cc).
#
# Answers --list-extensions [--show-versions], --install-extension <file> --force (as the editors
# do, the package must be a VSIX: a zip whose extension/package.json names the publisher, the name
# and the version; anything else is refused) and --uninstall-extension <id>. By environment, entries "<name>:<option>" separated by
# commas ("*" for any name or option):
#   STUB_EDITOR_FAIL   exit 1 with an error line
#   STUB_EDITOR_HANG   start a sleeping child, write its pid, and wait for it
PATH=/usr/bin:/bin
name=$(basename "$0")
state="$HOME/.stub-editors/$name"
mkdir -p "$state"
{
  printf '%s' "$name"
  for argument in "$@"; do printf '\t%s' "$argument"; done
  printf '\n'
} >>"$state/calls"

if [[ $name == code-server ]]; then
  case "${1-}" in
    --version)
      echo "4.100.3"
      exit 0
      ;;
    --bind-addr)
      # Runs as code-server: the fake named in the first line of "serve" (StubEditors::serveCodeServer).
      if [[ ! -f $state/serve ]]; then
        echo "code-server: not served (stub)" >&2
        exit 2
      fi
      read -r fake <"$state/serve"
      exec "$fake" "$@"
      ;;
  esac
fi

folder=$state
if [[ $name == code-server ]]; then
  folder="$HOME/.local/share/code-server/extensions"
  if [[ ${1-} == --extensions-dir ]]; then
    folder=$2
    shift 2
  fi
fi
list="$folder/extensions.list"
option=${1-}

told() {
  local entry entries
  IFS=, read -ra entries <<<"${!1-}"
  for entry in "${entries[@]}"; do
    [[ ${entry%%:*} == "$name" || ${entry%%:*} == "*" ]] || continue
    [[ ${entry#*:} == "$option" || ${entry#*:} == "*" ]] && return 0
  done
  return 1
}

if told STUB_EDITOR_HANG; then
  sleep 300 &
  echo $! >"$state/hang.pid"
  wait
  exit 0
fi
if told STUB_EDITOR_FAIL; then
  echo "$name: $option failed (stub)" >&2
  exit 1
fi

# The list without the extension `$1` (compared without letter case).
without() {
  [[ -f $list ]] || return 0
  awk -F@ -v id="$1" 'tolower($1) != tolower(id)' "$list"
}

case "$option" in
  --list-extensions)
    [[ -f $list ]] || exit 0
    if [[ ${2-} == --show-versions ]]; then cat "$list"; else sed 's/@.*//' "$list"; fi
    ;;
  --install-extension)
    file=${2-}
    if [[ ! -f $file ]]; then
      echo "Extension '$file' not found." >&2
      exit 1
    fi
    printf '%s\t%s\n' "$file" "$(sha256sum "$file" | cut -d' ' -f1)" >>"$state/packages"
    manifest=$(unzip -p "$file" extension/package.json 2>/dev/null) || manifest=
    field() {
      printf '%s\n' "$manifest" |
        sed -n "s/^[[:space:]]*\"$1\":[[:space:]]*\"\([^\"]*\)\".*/\1/p" | head -n 1
    }
    publisher=$(field publisher)
    extension=$(field name)
    version=$(field version)
    if [[ -z $publisher || -z $extension || -z $version ]]; then
      echo "Error: End of central directory record signature not found. Either not a zip file, or file is truncated." >&2
      exit 1
    fi
    mkdir -p "$folder"
    { without "$publisher.$extension"; echo "$publisher.$extension@$version"; } >"$list.tmp"
    mv "$list.tmp" "$list"
    echo "Extension 'orvanta.vsix' was successfully installed."
    ;;
  --uninstall-extension)
    id=${2-}
    if [[ -f $list ]] && awk -F@ -v id="$id" 'tolower($1) == tolower(id) { found = 1 } END { exit !found }' "$list"; then
      without "$id" >"$list.tmp"
      mv "$list.tmp" "$list"
      echo "Extension '$id' was successfully uninstalled!"
    else
      echo "Extension '$id' is not installed." >&2
      exit 1
    fi
    ;;
  *)
    echo "$name: unknown option $option (stub)" >&2
    exit 2
    ;;
esac
