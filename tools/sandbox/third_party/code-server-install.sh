#!/bin/sh
# Stand-in for the official code-server installer: a standalone "release" under --prefix.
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
mkdir -p "$lib/bin" "$prefix/bin"
printf '#!/bin/sh\necho "%s sandbox"\n' "$version" > "$lib/bin/code-server"
chmod 0755 "$lib/bin/code-server"
ln -sf "$lib/bin/code-server" "$prefix/bin/code-server"
echo "code-server $version installed ($method) under $prefix"
