#!/bin/sh
# Stand-in for the official code-server installer: a standalone "release" under --prefix. When the
# sandbox serves a fake code-server (the URL below is filled in as it serves this script), that is
# installed as well, and the installed code-server runs it when given --bind-addr.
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
fake="$lib/lib/code-server"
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
cat > "$lib/bin/code-server" <<SCRIPT
#!/bin/sh
if [ "\${1-}" = --bind-addr ]; then
  if [ -x "$fake" ]; then exec "$fake" "\$@"; fi
  echo "code-server (sandbox): no fake code-server installed" >&2
  exit 1
fi
echo "$version sandbox"
SCRIPT
chmod 0755 "$lib/bin/code-server"
ln -sf "$lib/bin/code-server" "$prefix/bin/code-server"
echo "code-server $version installed ($method) under $prefix"
