#!/usr/bin/env bash
# Fills one missing entry of a build cache from a read-only seed, so that a new machine does not
# spend minutes building what another machine already built from the same inputs.
#
#   scripts/seed-cache.sh NAME ROOT KEY
#   scripts/seed-cache.sh ROOT KEY          NAME is ROOT's last part
#
# NAME is the cache's name (qrp-micromamba, qrp-windows-deps, ...), ROOT the cache folder the
# building script uses, KEY the entry's key as that script computes it (its --key). The seed is
# the folder QRP_SEED_DIR, or ../shared/ci-seed beside the clone when that exists; it holds
# NAME/KEY entries exactly as the building scripts leave them, .complete marker included. An entry
# names its own cache root inside it (run paths, CMake and pkg-config files), so one is copied only
# into ROOT = /var/cache/NAME, the root it was built for. Nothing happens when ROOT/KEY is already
# complete, when there is no seed, or when the seed has no complete entry of that key: the
# building script then builds as it always did. The seed is only read.
#
# Copies of a seed may have lost their symbolic links (a library's soname link stored as a small
# file holding the link's text); such a file is made a link again when its text is a path that
# exists. The entry is copied under a temporary name and renamed into place whole, so an
# interrupted copy leaves nothing the building script would take for an entry.
# Exit status: 0 unless the copy itself failed.
set -euo pipefail

case $# in
  3) name=$1 root=$2 key=$3 ;;
  2) root=$1 key=$2 name=$(basename "$1") ;; # the cache's name is its default root's
  *) echo "usage: $0 [NAME] ROOT KEY" >&2; exit 2 ;;
esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
seed="${QRP_SEED_DIR:-$here/../../shared/ci-seed}"
entry="$seed/$name/$key"

[[ -n "$key" && -f "$root/$key/.complete" ]] && exit 0
[[ -n "$key" && -f "$entry/.complete" ]] || exit 0
if [[ "$(realpath -m "$root")" != "/var/cache/$name" ]]; then
  echo "seed-cache: $name/$key is in the seed but built for /var/cache/$name, not $root: not used" >&2
  exit 0
fi

say() { echo "seed-cache: $*" >&2; }
start=$SECONDS
mkdir -p "$root"
tmp="$root/.seed-$key.$$"
trap 'rm -rf "$tmp"' EXIT
rm -rf "$tmp"
cp -R --preserve=mode,timestamps "$entry" "$tmp"
# The seed's files carry no write bits; the cache's own are the building scripts' (umask).
chmod -R u+w,go-w "$tmp"

# Links that came through as text: a small regular file whose whole text, without a line end, is
# a path that exists (a soname beside it, or a system folder such as /usr/include/boost).
while IFS= read -r -d '' f; do
  target=$(<"$f")
  [[ "$target" =~ ^[A-Za-z0-9._+/-]+$ && "$target" != "$(basename "$f")" ]] || continue
  [[ $(stat -c %s "$f") -eq ${#target} ]] || continue
  if [[ "$target" == /* ]]; then
    [[ -e "$target" ]] || continue
  else
    [[ "$target" != *..* && -e "$(dirname "$f")/$target" ]] || continue
  fi
  ln -sfn "$target" "$f"
done < <(find "$tmp" -type f -size -256c ! -empty -print0)

rm -rf "${root:?}/$key"
mv "$tmp" "$root/$key"
trap - EXIT
say "$name/$key copied from the seed $seed in $((SECONDS - start)) s"
