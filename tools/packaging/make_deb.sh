#!/usr/bin/env bash
# make_deb.sh BUNDLE OUT_DIR VERSION BUILD_NUMBER: packs the bundle as the Debian package
# "orvanta-app", version "<VERSION>-<BUILD_NUMBER>", with its files under /opt/orvanta_app (and its
# command, menu entries and icons where Debian's desktop programs have theirs), into
# OUT_DIR/orvanta-app_<VERSION>-<BUILD_NUMBER>_<arch>.deb. The bundle's data/version.json in the
# package names that build. Its binaries are stripped as Debian strips its packages; their debug
# information goes to OUT_DIR/orvanta-app-dbgsym_<VERSION>-<BUILD_NUMBER>_<arch>.deb
# (/usr/lib/debug/.build-id/<xx>/<rest>.debug, where gdb and a crash report's symbolication find
# it by the binary's build id). Its Depends: the libraries (dpkg-shlibdeps) and the programs the
# app runs. Fast compression: a package is for installing here, not for shipping far. lintian
# finds nothing in it; what does not apply to a vendor's package is overridden, with the reason,
# in its overrides file (usr/share/lintian/overrides/orvanta-app).
set -euo pipefail

if (($# != 4)); then
  echo "usage: make_deb.sh BUNDLE OUT_DIR VERSION BUILD_NUMBER" >&2
  exit 2
fi
bundle=$1 out=$2 version=$3 build=$4
if [[ ! $build =~ ^[0-9]+$ ]]; then
  echo "make_deb.sh: the build number must be a number, not \"$build\"" >&2
  exit 2
fi
if [[ ! $version =~ ^[0-9][0-9A-Za-z.+~]*$ ]]; then
  echo "make_deb.sh: \"$version\" is no Debian upstream version" >&2
  exit 2
fi
if [[ ! -x $bundle/orvanta_app ]]; then
  echo "make_deb.sh: no bundle in $bundle" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/.stage-XXXXXX")
trap 'rm -rf "$stage"' EXIT

root=$stage/root
mkdir -p "$root/opt/orvanta_app" "$root/DEBIAN"
cp -a "$bundle/." "$root/opt/orvanta_app/"
printf '{"version": "%s", "buildNumber": "%s"}\n' "$version" "$build" \
  >"$root/opt/orvanta_app/data/version.json"
# Files as Debian installs them: readable by all, written by root, libraries not executable.
chmod -R u=rwX,go=rX "$root/opt"
find "$root/opt/orvanta_app/lib" -type f -name '*.so*' -exec chmod 0644 {} +

# The documentation every package carries: its copyright and its changelog.
built=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$bundle/orvanta_app")}
doc=$root/usr/share/doc/orvanta-app
mkdir -p "$doc"
cat >"$doc/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: orvanta-app
Upstream-Contact: quendel <support@quendel.example>

Files: *
Copyright: $(date -u -d "@$built" +%Y) quendel
License: proprietary
 All rights reserved. This program is distributed to the members of organizations on Orvanta
 for their own use; it may not be redistributed.

Files: opt/orvanta_app/data/fonts/MaterialIcons-Regular.ttf
Copyright: Google Inc.
License: Apache-2.0
 On Debian systems the full text of the Apache License 2.0 is in
 /usr/share/common-licenses/Apache-2.0.
COPYRIGHT
changelog_date=$(date -u -R -d "@$built")
printf '%s\n' \
  "orvanta-app ($version-$build) unstable; urgency=medium" "" \
  "  * Build $build of the Orvanta desktop client $version." "" \
  " -- quendel <support@quendel.example>  $changelog_date" |
  gzip -9n >"$doc/changelog.Debian.gz"
# As a desktop program is installed: the menu entry and the URL handler's entry in
# /usr/share/applications, under the desktop-file ids of the entries the launcher writes into the
# user's ~/.local/share/applications (which then shadow these, so none shows twice), the icon in
# each of its sizes in the hicolor theme, and the command orvanta-app with its manual page.
# Debian's triggers refresh the menu's and the icons' caches; removal takes all of it away.
icons=("$bundle"/share/icons/hicolor/*/apps/*.png)
if [[ ! -f ${icons[0]} ]]; then
  echo "make_deb.sh: no icons in $bundle/share/icons/hicolor" >&2
  exit 1
fi
app_id=$(basename "${icons[0]}" .png)
for icon in "${icons[@]}"; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  mkdir -p "$root/usr/share/icons/hicolor/$size/apps"
  cp "$icon" "$root/usr/share/icons/hicolor/$size/apps/$app_id.png"
done
mkdir -p "$root/usr/bin" "$root/usr/share/applications" "$root/usr/share/man/man1"
ln -s /opt/orvanta_app/orvanta_app "$root/usr/bin/orvanta-app"
cat >"$root/usr/share/applications/$app_id.desktop" <<ENTRY
[Desktop Entry]
Version=1.0
Type=Application
Name=Orvanta App
GenericName=Orvanta
Comment=quendel Orvanta App
Exec=orvanta-app %F
Icon=$app_id
Terminal=false
Categories=Utility;
StartupNotify=true
ENTRY
cat >"$root/usr/share/applications/$app_id-url-handler.desktop" <<ENTRY
[Desktop Entry]
Version=1.0
Type=Application
Name=Orvanta App
Exec=orvanta-app %u
Icon=$app_id
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/orvanta;
ENTRY
cat <<MANUAL | gzip -9n >"$root/usr/share/man/man1/orvanta-app.1.gz"
.TH ORVANTA-APP 1 "$(date -u -d "@$built" +%Y-%m-%d)" "orvanta-app $version" "User Commands"
.SH NAME
orvanta-app \- Orvanta desktop client
.SH SYNOPSIS
.B orvanta-app
.RI [ link ]
.SH DESCRIPTION
.B orvanta-app
opens the Orvanta desktop client: sign-in, the organization's projects, the developer tools
they need, and remote development of the projects in a browser.
.PP
Given an
.B orvanta:
link, as the desktop passes one, it opens what the link names.
.SH FILES
.TP
.I /opt/orvanta_app/
the program and its files
.TP
.I ~/.local/share/applications/$app_id.desktop
the user's menu entry, written at each start
MANUAL
chmod -R u=rwX,go=rX "$root/usr"

mkdir -p "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/orvanta-app" <<'OVERRIDES'
# The app lives in /opt/orvanta_app, as vendors' packages do; it finds its files beside itself.
orvanta-app: dir-or-file-in-opt
# The icon font the app loads from its own data folder (the version it was drawn with).
orvanta-app: duplicate-font-file
# Each build carries one changelog entry; a vendor's package closes no Debian bugs.
orvanta-app: initial-upload-closes-no-bugs
OVERRIDES
chmod 0644 "$doc/copyright" "$doc/changelog.Debian.gz" "$root/usr/share/lintian/overrides/orvanta-app"

# Stripped binaries; what was stripped goes to the debug package, under the build id.
debug_root=$stage/debug
build_ids=()
while IFS= read -r -d '' file; do
  [[ $(head -c 4 "$file" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] || continue
  id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p' | head -n 1)
  if [[ -z $id ]]; then
    echo "make_deb.sh: $file has no build id" >&2
    exit 1
  fi
  debug_file=$debug_root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  mkdir -p "$(dirname "$debug_file")"
  objcopy --only-keep-debug --compress-debug-sections "$file" "$debug_file"
  chmod 0644 "$debug_file"
  mode=$(stat -c %a "$file")
  if [[ $file == *.so* ]]; then
    objcopy --strip-unneeded --remove-section=.comment --remove-section=.note \
      --add-gnu-debuglink="$debug_file" "$file"
  else
    objcopy --strip-all --remove-section=.comment --remove-section=.note \
      --add-gnu-debuglink="$debug_file" "$file"
  fi
  chmod "$mode" "$file"
  build_ids+=("$id")
done < <(find "$root/opt" -type f -print0 | sort -z)

# The libraries the program and the app library need, as package dependencies. dpkg-shlibdeps
# takes its time (it looks each library up in the package database), so its answer is kept for
# the set of libraries the two files name.
binaries=("$root/opt/orvanta_app/orvanta_app" "$root/opt/orvanta_app/lib/liborvanta_app_core.so")
needed=$(objdump -p "${binaries[@]}" | awk '$1 == "NEEDED" {print $2}' | sort -u)
cache=$out/.depends-$(printf '%s\n%s\n' "$arch" "$needed" | sha256sum | cut -c1-16)
if [[ -f $cache ]]; then
  depends=$(<"$cache")
else
  mkdir -p "$stage/debian"
  printf 'Source: orvanta-app\n\nPackage: orvanta-app\nArchitecture: any\n' >"$stage/debian/control"
  depends=$(cd "$stage" && dpkg-shlibdeps -O --ignore-missing-info -l"$root/opt/orvanta_app/lib" \
    "${binaries[@]/#/-e}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  printf '%s' "$depends" >"$cache"
fi

# The programs the app runs (the shell of its scripts, the downloads of the installation steps,
# git, the folder chooser, the desktop's opener, administrator rights), with Debian's
# alternatives.
programs="bash (>= 5.0), curl, git, gpg, python3, unzip, xdg-utils, zenity, sudo | pkexec"

size=$(du -sk "$root/opt" "$root/usr" | awk '{ total += $1 } END { print total }')
{
  echo "Package: orvanta-app"
  echo "Version: $version-$build"
  echo "Architecture: $arch"
  echo "Maintainer: quendel <support@quendel.example>"
  echo "Installed-Size: $size"
  echo "Depends: ${depends:+$depends, }$programs"
  echo "Recommends: x-terminal-emulator"
  echo "Section: devel"
  echo "Priority: optional"
  echo "Description: Orvanta desktop client"
  echo " Prepares a developer's computer for the organization's projects on Orvanta."
} >"$root/DEBIAN/control"

package=$out/orvanta-app_${version}-${build}_${arch}.deb
dpkg-deb --root-owner-group -Zgzip -z1 --build "$root" "$package.part" >/dev/null
mv -f "$package.part" "$package"

# The debug package, for this build only.
mkdir -p "$debug_root/DEBIAN" "$debug_root/usr/share/doc"
ln -s orvanta-app "$debug_root/usr/share/doc/orvanta-app-dbgsym"
{
  echo "Package: orvanta-app-dbgsym"
  echo "Source: orvanta-app"
  echo "Version: $version-$build"
  echo "Architecture: $arch"
  echo "Maintainer: quendel <support@quendel.example>"
  echo "Installed-Size: $(du -sk "$debug_root/usr" | cut -f1)"
  echo "Depends: orvanta-app (= $version-$build)"
  echo "Section: debug"
  echo "Priority: optional"
  echo "Auto-Built-Package: debug-symbols"
  echo "Build-Ids: ${build_ids[*]}"
  echo "Description: debug symbols for orvanta-app"
} >"$debug_root/DEBIAN/control"
debug_package=$out/orvanta-app-dbgsym_${version}-${build}_${arch}.deb
dpkg-deb --root-owner-group -Zgzip -z1 --build "$debug_root" "$debug_package.part" >/dev/null
mv -f "$debug_package.part" "$debug_package"
echo "$package"
