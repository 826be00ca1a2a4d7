#!/bin/sh
# Stand-in for the official code-server installer: a standalone "release" under --prefix, laid out
# as the real one (lib/code-server-<version>/ with its launcher bin/code-server, linked as
# <prefix>/bin/code-server). When the sandbox serves a fake code-server (the URL below is filled
# in as it serves this script), that is installed as the release's Node.js, lib/node, and the
# launcher runs it when given --bind-addr as the real launcher runs code-server: "lib/node
# <release> <arguments>". The installed code-server also keeps an extension list, so the editor
# extension can be installed into it.
set -e
prefix="$HOME/.local"
method=detect
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --prefix=*) prefix="${1#--prefix=}"; shift ;;
    --method) method="$2"; shift 2 ;;
    --method=*) method="${1#--method=}"; shift ;;
    *) shift ;;
  esac
done
version=4.96.4
lib="$prefix/lib/code-server-$version"
fake_url="@FAKE_CODE_SERVER_URL@"
fake="$lib/lib/node"
mkdir -p "$lib/bin" "$lib/lib" "$prefix/bin"
rm -f "$fake"
if [ -n "$fake_url" ]; then
  if curl -fsS "$fake_url" -o "$fake.part"; then
    chmod 0755 "$fake.part"
    mv "$fake.part" "$fake"
  else
    rm -f "$fake.part"
    echo "the fake code-server could not be downloaded; code-server will only print its version" >&2
  fi
fi
# The installed code-server: its version, an extension list as code-server keeps one (in
# --extensions-dir when given first, else ~/.local/share/code-server/extensions), and code-server
# itself (the fake, run as the release runs node) when given --bind-addr.
cat > "$lib/bin/code-server" <<SCRIPT
#!/bin/sh
release="$lib"
version="$version"
SCRIPT
cat >> "$lib/bin/code-server" <<'SCRIPT'
if [ "${1-}" = --bind-addr ]; then
  if [ -x "$release/lib/node" ]; then exec "$release/lib/node" "$release" "$@"; fi
  echo "code-server (sandbox): no fake code-server installed" >&2
  exit 1
fi
folder="$HOME/.local/share/code-server/extensions"
if [ "${1-}" = --extensions-dir ]; then
  folder=$2
  shift 2
fi
list="$folder/extensions.list"
# The list without the extension $1 (compared without letter case).
without() {
  [ -f "$list" ] || return 0
  awk -F@ -v id="$1" 'tolower($1) != tolower(id)' "$list"
}
case "${1-}" in
  --list-extensions)
    [ -f "$list" ] || exit 0
    if [ "${2-}" = --show-versions ]; then cat "$list"; else sed 's/@.*//' "$list"; fi
    ;;
  --install-extension)
    file=${2-}
    if [ ! -f "$file" ]; then
      echo "Extension '$file' not found." >&2
      exit 1
    fi
    # As code-server does: a VSIX, a zip whose extension/package.json names the extension.
    manifest=$(unzip -p "$file" extension/package.json 2>/dev/null) || manifest=
    field() {
      printf '%s\n' "$manifest" |
        sed -n "s/^[[:space:]]*\"$1\":[[:space:]]*\"\([^\"]*\)\".*/\1/p" | head -n 1
    }
    publisher=$(field publisher)
    extension=$(field name)
    installed=$(field version)
    if [ -z "$publisher" ] || [ -z "$extension" ] || [ -z "$installed" ]; then
      echo "Error: End of central directory record signature not found. Either not a zip file, or file is truncated." >&2
      exit 1
    fi
    mkdir -p "$folder"
    { without "$publisher.$extension"; echo "$publisher.$extension@$installed"; } >"$list.tmp"
    mv "$list.tmp" "$list"
    echo "Extension 'orvanta.vsix' was successfully installed."
    ;;
  --uninstall-extension)
    id=${2-}
    if [ -f "$list" ] && awk -F@ -v id="$id" 'tolower($1) == tolower(id) { found = 1 } END { exit !found }' "$list"; then
      without "$id" >"$list.tmp"
      mv "$list.tmp" "$list"
      echo "Extension '$id' was successfully uninstalled!"
    else
      echo "Extension '$id' is not installed." >&2
      exit 1
    fi
    ;;
  *)
    echo "$version sandbox"
    ;;
esac
SCRIPT
chmod 0755 "$lib/bin/code-server"
ln -sf "$lib/bin/code-server" "$prefix/bin/code-server"
echo "code-server $version installed ($method) under $prefix"
