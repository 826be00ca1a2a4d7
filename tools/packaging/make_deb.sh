#!/usr/bin/env bash
# make_deb.sh BUNDLE OUT_DIR VERSION BUILD_NUMBER: packs the bundle as the Debian package
# "orvanta-app", version "<VERSION>-<BUILD_NUMBER>", with its files under /opt/orvanta_app, into
# OUT_DIR/orvanta-app_<VERSION>-<BUILD_NUMBER>_<arch>.deb. The bundle's data/version.json in the
# package names that build; its Depends come from dpkg-shlibdeps. Fast compression: a package is
# for installing here, not for shipping far.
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

size=$(du -sk "$root/opt" | cut -f1)
{
  echo "Package: orvanta-app"
  echo "Version: $version-$build"
  echo "Architecture: $arch"
  echo "Maintainer: quendel <support@quendel.example>"
  echo "Installed-Size: $size"
  if [[ -n $depends ]]; then echo "Depends: $depends"; fi
  echo "Section: devel"
  echo "Priority: optional"
  echo "Description: Orvanta desktop client"
  echo " Prepares a developer's computer for the organization's projects on Orvanta."
} >"$root/DEBIAN/control"

package=$out/orvanta-app_${version}-${build}_${arch}.deb
dpkg-deb --root-owner-group -Zgzip -z1 --build "$root" "$package.part" >/dev/null
mv -f "$package.part" "$package"
echo "$package"
