#!/usr/bin/env bash
# Fetches cpp-httplib's single header for the Windows monitor from Debian's
# source package, at the pinned version, checked: the .dsc against its
# pinned SHA-256, the files it names against its SHA-256 sums (apt-get has
# checked them against the archive's signed index too). Unpacked with
# Debian's patches applied, and the header copied to OUT.
#   fetch-httplib.sh WORK_DIR OUT
# Needs a deb-src entry for the archive (./run adds one) and dpkg-dev.
set -eu -o pipefail
VERSION=0.11.4+ds-1+deb12u1
DSC_SHA256=a4dde747bbde7cc9fa62cdf50d61140a0eaefb7f1383497ef2d48daf3bf5f9ec
work=$1 out=$2
dsc=cpp-httplib_$VERSION.dsc
mkdir -p "$work"
cd "$work"
say() { echo "fetch-httplib: $*" >&2; }
pinned() { [ -f "$dsc" ] && echo "$DSC_SHA256  $dsc" | sha256sum -c --status; }

if ! pinned; then
  rm -f cpp-httplib_*
  if ! apt-get source --download-only "cpp-httplib=$VERSION" >apt-source.log 2>&1; then
    cat apt-source.log >&2
    say "cannot fetch Debian's source package cpp-httplib $VERSION: it needs a deb-src entry for the"
    say "archive (a copy of the deb entry with 'Types: deb-src'; ./run adds one) and 'apt-get update'"
    exit 1
  fi
  pinned || { say "$dsc does not have the pinned SHA-256 $DSC_SHA256"; exit 1; }
fi
awk '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { print $1 "  " $3; next } on { exit }' "$dsc" >sha256sums
[ -s sha256sums ] || { say "$dsc lists no SHA-256 sums"; exit 1; }
sha256sum -c --quiet sha256sums || { say "the files of $dsc do not match its SHA-256 sums"; exit 1; }
rm -rf src
dpkg-source -x "$dsc" src >dpkg-source.log 2>&1 || { cat dpkg-source.log >&2; say "dpkg-source -x $dsc failed"; exit 1; }
cp src/httplib.h "$out.tmp"
mv "$out.tmp" "$out"
