#!/bin/bash
# Stand-in for the official Homebrew installer: puts a stand-in brew into the Linuxbrew prefix.
# Its "install" records the formulae in <prefix>/install.log.
set -e
if [ "${NONINTERACTIVE:-}" != 1 ]; then
  echo "Homebrew stand-in: NONINTERACTIVE=1 is missing" >&2
  exit 1
fi
prefix=/home/linuxbrew/.linuxbrew
mkdir -p "$prefix/bin"
cat > "$prefix/bin/brew" <<'BREW'
#!/bin/bash
prefix=/home/linuxbrew/.linuxbrew
case "${1:-}" in
  shellenv) echo "export HOMEBREW_PREFIX=\"$prefix\"; export PATH=\"$prefix/bin:\$PATH\"" ;;
  --version) echo "Homebrew 4.4.0 (sandbox)" ;;
  install) shift; printf '%s\n' "$*" >> "$prefix/install.log" ;;
  *) echo "brew (sandbox): $*" ;;
esac
BREW
chmod 0755 "$prefix/bin/brew"
echo "==> Installation successful!"
