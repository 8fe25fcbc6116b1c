#!/usr/bin/env bash
# Runs the probes behind BEHAVIOUR.md against one micromamba binary and prints what it did, as
# Markdown on standard output.
#
#   third_party/micromamba/check-behaviour.sh /path/to/micromamba
#
# Every probe runs through `sh -c` (dash on Debian) in a clean environment (env -i with HOME and
# PATH=/usr/bin:/bin only, plus MAMBA_ROOT_PREFIX where a probe says so), once with a root
# prefix whose path has no blank and once with one whose path has a blank. Packages come from an
# offline channel made by tests/fixtures/channel/make_channel.py and named conda-forge through
# the root prefix's .mambarc. Leaves nothing behind but its temporary folder, which it removes.
set -uo pipefail

exe="$(realpath "${1:?usage: $0 MICROMAMBA}")"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tmp="$(mktemp -d /tmp/mamba-probe.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
home="$tmp/home"
channels="$tmp/channels"
mkdir -p "$home"
env -i PATH=/usr/bin:/bin python3 "$repo/tests/fixtures/channel/make_channel.py" "$channels/conda-forge" \
  >/dev/null

# probe TITLE [VAR=VALUE...] -- SHELL-COMMAND: runs it, prints command, status, stdout, stderr.
probe() {
  local title=$1 vars=()
  shift
  while [[ $1 != -- ]]; do vars+=("$1"); shift; done
  shift
  local cmd=$1 start end
  start=$(date +%s%N)
  env -i HOME="$home" PATH=/usr/bin:/bin "${vars[@]}" sh -c "$cmd" >"$tmp/out" 2>"$tmp/err"
  status=$?
  end=$(date +%s%N)
  printf '\n#### %s\n\n```\n$ ' "$title"
  for v in "${vars[@]}"; do printf "%s='%s' " "${v%%=*}" "${v#*=}"; done
  printf '%s\n' "$cmd"
  printf 'exit %s, %d ms\n' "$status" $(((end - start) / 1000000))
  if [[ -s "$tmp/out" ]]; then
    printf -- '--- stdout (%s bytes)\n' "$(wc -c <"$tmp/out")"
    head -c "${OUT_LIMIT:-1500}" "$tmp/out"
    [[ $(tail -c1 "$tmp/out" | od -An -c) == *'\n'* ]] || echo
  else
    echo "--- stdout empty"
  fi
  if [[ -s "$tmp/err" ]]; then
    echo "--- stderr"
    head -c 800 "$tmp/err"
    [[ $(tail -c1 "$tmp/err" | od -An -c) == *'\n'* ]] || echo
  fi
  echo '```'
}

# hook_facts: summary of a posix hook in $tmp/out.
hook_facts() {
  printf -- '- sets MAMBA_ROOT_PREFIX: %s; sets MAMBA_EXE: %s; `[[` in the code: %s; dash -n: %s\n' \
    "$(grep -cE '(export |^|[^A-Z_])MAMBA_ROOT_PREFIX=' "$tmp/out")" \
    "$(grep -cE '(export |^|[^A-Z_])MAMBA_EXE=' "$tmp/out")" \
    "$(grep -c '\[\[' "$tmp/out")" \
    "$(dash -n "$tmp/out" 2>&1 && echo ok)"
  grep -nE 'MAMBA_ROOT_PREFIX=|MAMBA_EXE=' "$tmp/out" | head -4 | sed 's/^/      /'
}

listing() { # folder: files under condabin and Scripts with their modification times
  (cd "$1" && find condabin Scripts -type f -printf '%p %TT\n' 2>/dev/null | sort) || true
}

q() { printf "'%s'" "$1"; }

echo "# micromamba behaviour: $exe"
probe "version" -- "$(q "$exe") --version"

envfile="$tmp/env.yml"
printf 'name: tiny\nchannels:\n  - conda-forge\ndependencies:\n  - python\n  - rpa-helpers\n' >"$envfile"
printf 'name: nochan\ndependencies:\n  - rpa-core=1.0\n' >"$tmp/nochan.yml"
printf 'name: other\nchannels:\n  - bioconda\ndependencies:\n  - rpa-core\n' >"$tmp/other.yml"
printf 'name: defaults\nchannels:\n  - defaults\ndependencies:\n  - rpa-core\n' >"$tmp/defaults.yml"

for root in "$tmp/root" "$tmp/root with blank"; do
  R=$(q "$root")
  M=$(q "$exe")
  mkdir -p "$root"
  printf 'channel_alias: file://%s\nchannels:\n  - conda-forge\n' "$channels" >"$root/.mambarc"
  echo
  echo "## root prefix $root"
  echo
  echo '`.mambarc`:'
  printf '```\n%s\n```\n' "$(cat "$root/.mambarc")"

  echo "### posix hook"
  for form in "$M shell hook -s posix -p $R" "$M shell hook -s posix -r $R" \
    "$M -r $R shell hook -s posix"; do
    probe "$form" -- "$form"
    hook_facts
  done

  echo "### cmd.exe hook"
  for form in "$M shell hook -s cmd.exe -p $R" "$M shell hook -s cmd.exe -r $R" \
    "$M -r $R shell hook -s cmd.exe"; do
    rm -rf "$root/condabin" "$root/Scripts"
    probe "$form" -- "$form"
    echo "files: $(listing "$root" | tr '\n' ';')"
    sleep 1.1
    env -i HOME="$home" PATH=/usr/bin:/bin sh -c "$form" >/dev/null 2>&1
    echo "after a second call: $(listing "$root" | tr '\n' ';')"
  done
  if [[ -f "$root/condabin/micromamba.bat" ]]; then
    printf '\ncondabin/micromamba.bat:\n```\n%s\n```\n' "$(head -20 "$root/condabin/micromamba.bat")"
    printf '\ncondabin/mamba_hook.bat:\n```\n%s\n```\n' "$(head -30 "$root/condabin/mamba_hook.bat")"
  fi

  echo "### environments (MAMBA_ROOT_PREFIX set, hook evaluated)"
  hook="eval \"\$($M -r $R shell hook -s posix)\""
  V="MAMBA_ROOT_PREFIX=$root"
  probe "create base-rpa-env" "$V" -- \
    "$hook && micromamba env create -f $(q "$envfile") -n base-rpa-env -y -q -r $R -c conda-forge"
  probe "activate, python, deactivate" "$V" -- \
    "$hook && micromamba activate base-rpa-env && python -c 'import sys, rpa_helpers; print(sys.prefix); print(sys.executable); print(rpa_helpers.__file__, rpa_helpers.shout(\"x\"))' && micromamba deactivate && echo deactivated"
  probe "activate without MAMBA_ROOT_PREFIX in the environment (root only through -r)" -- \
    "$hook && micromamba activate base-rpa-env && echo \"CONDA_PREFIX=\$CONDA_PREFIX MAMBA_ROOT_PREFIX=\$MAMBA_ROOT_PREFIX\""
  before=$(listing "$root")
  probe "env create (timed)" "$V" -- \
    "$hook && micromamba env create -f $(q "$envfile") -n tiny -y -q -r $R -c conda-forge"
  probe "env create again over an existing env" "$V" -- \
    "$hook && micromamba env create -f $(q "$envfile") -n tiny -y -q -r $R -c conda-forge"
  probe "export with -r" "$V" -- "$hook && micromamba env --name tiny export -r $R"
  probe "export without -r" "$V" -- "$hook && micromamba env --name tiny export"
  probe "export of a missing env" "$V" -- "$hook && micromamba env --name missing export -r $R"
  probe "run in the env" "$V" -- "$hook && micromamba run -n tiny python -c 'import rpa_core; print(rpa_core.VERSION)'"
  probe "env remove with -r" "$V" -- "$hook && micromamba env remove -n tiny -y -r $R"
  probe "env create without -c (file names conda-forge)" "$V" -- \
    "$hook && micromamba env create -f $(q "$envfile") -n tiny -y -q -r $R"
  probe "env remove without -r" "$V" -- "$hook && micromamba env remove -n tiny -y"
  probe "env remove of a missing env" "$V" -- "$hook && micromamba env remove -n tiny -y -r $R"
  probe "env create, file without channels, no -c (rpa-core=1.0)" "$V" -- \
    "$hook && micromamba env create -f $(q "$tmp/nochan.yml") -n nochan -y -q -r $R && micromamba run -n nochan python -c 'import rpa_core; print(rpa_core.VERSION)'"
  if [[ "$root" == "$tmp/root" ]]; then # the same for both roots; the defaults probe is slow
  probe "env create, file naming bioconda, with -c conda-forge" "$V" -- \
    "$hook && micromamba env create -f $(q "$tmp/other.yml") -n other -y -q -r $R -c conda-forge"
  probe "env create, file naming defaults, no -c" "$V" -- \
    "$hook && micromamba env create -f $(q "$tmp/defaults.yml") -n defaults -y -q -r $R"
  fi
  probe "activate a missing env" "$V" -- "$hook && micromamba activate missing-env"
  probe "one line: activate && deactivate && create && export && remove" "$V" -- \
    "$hook && micromamba activate base-rpa-env && micromamba deactivate && micromamba env create -f $(q "$envfile") -n t2 -y -q -r $R -c conda-forge && micromamba env --name t2 export && micromamba env remove -n t2 -y"
  after=$(listing "$root")
  echo
  if [[ "$before" == "$after" ]]; then
    echo "hook files under condabin/Scripts unchanged by env create/export/run/remove"
  else
    printf 'hook files changed by env create/export/run/remove:\nbefore: %s\nafter: %s\n' \
      "$(echo "$before" | tr '\n' ';')" "$(echo "$after" | tr '\n' ';')"
  fi
done
