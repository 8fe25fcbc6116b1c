#!/usr/bin/env bash
# Writes a seed of the slow build caches for this tree: the entries a new machine would otherwise
# spend most of its first CI run building, laid out as scripts/seed-cache.sh reads them.
#
#   scripts/make-seed.sh DIR
#
# DIR gets qrp-micromamba/<key>/ (the real micromamba 1.5.12 and 2.8.1), qrp-windows-deps/<key>/
# (the Windows libraries), qrp-micromamba-exe/<key>/ (micromamba.exe 1.5.12 and 2.8.1) and
# qrp-tidy/ (clang-tidy's clean-file keys), each entry as the building script left it under its
# cache root, with its .complete marker. Entries this machine lacks are built first by their own
# scripts, so the seed holds exactly the keys this tree computes; run it on Debian 12 with the
# cache roots at their defaults. Links are kept as links (cp -a): a copy that cannot keep them
# still works, as seed-cache.sh makes them again.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
out=$1
mkdir -p "$out"

copy_entry() { # name root key
  local name=$1 root=$2 key=$3
  [[ -f "$root/$key/.complete" ]] || { echo "make-seed: $root/$key is not complete" >&2; exit 1; }
  mkdir -p "$out/$name"
  rm -rf "${out:?}/$name/$key"
  cp -a "$root/$key" "$out/$name/$key"
  echo "make-seed: $name/$key"
}

for v in 1.5.12 2.8.1; do
  scripts/build-micromamba.sh "$v" >/dev/null
  copy_entry qrp-micromamba /var/cache/qrp-micromamba "$(scripts/build-micromamba.sh "$v" --key)"
done

. windows/tools.sh
qrp_win_tools
windows/build-deps.sh >/dev/null
copy_entry qrp-windows-deps /var/cache/qrp-windows-deps "$(windows/build-deps.sh --key)"

for v in 1.5.12 2.8.1; do
  scripts/build-micromamba-exe.sh "$v" >/dev/null
  copy_entry qrp-micromamba-exe /var/cache/qrp-micromamba-exe \
    "$(scripts/build-micromamba-exe.sh "$v" --key)"
done

# Only the keys of this tree's files: a lint run with a cache of its own finds them.
tidy_cache=$(mktemp -d)
trap 'rm -rf "$tidy_cache"' EXIT
QRP_TIDY_CACHE="$tidy_cache" scripts/lint.sh tidy >/dev/null
mkdir -p "$out/qrp-tidy"
cp "$tidy_cache"/* "$out/qrp-tidy/"
echo "make-seed: qrp-tidy ($(ls "$tidy_cache" | wc -l) clean files)"
