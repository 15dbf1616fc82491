#!/usr/bin/env bash
# Keeps the shell completions and the man page true to the tool: every
# command and every long option that the tool's --help lists must appear in
# each completion script and in the man page (a command's options in its own
# section there, with the default the help shows), every exit code of the
# help's table in EXIT STATUS, and each script must parse in its shell (shells
# that are not installed are skipped).
# Usage: check_cli_docs.sh TOOL SHARE_DIR
set -uo pipefail
tool=$1
share=$2
bash_file=$share/completion/mirrowpine-manifest.bash
zsh_file=$share/completion/_mirrowpine-manifest
fish_file=$share/completion/mirrowpine-manifest.fish
man_file=$share/man/mirrowpine-manifest.1
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Whether FILE holds TEXT with neither a letter, digit nor '-' on either side.
has_word() {
  local file=$1 text=$2
  grep -qE "(^|[^[:alnum:]-])$(sed 's/[][\.*^$]/\\&/g' <<<"$text")([^[:alnum:]-]|$)" "$file"
}

# The long options of a --help text's Options section, without the dashes.
long_options() {
  sed -n '/^Options:/,/^$/p' | grep -oE '^ +(-[[:alnum:]],)?--[[:alnum:]-]+' | sed 's/.*--//'
}

# The man page's text from the line starting with HEADING to the next section.
man_section() {
  awk -v heading="$1" 'index($0, heading) == 1 { on = 1; print; next }
                       on && /^\.S[HS] / { exit } on' "$man_file"
}

# The defaults of a --help text's Options section: "name default" lines.
defaults() {
  sed -n '/^Options:/,/^$/p' | grep -E '^ +(-[[:alnum:]],)?--' | sed -E 's/^ +//; s/  .*$//' |
    sed -nE 's/^(-[[:alnum:]],)?--([[:alnum:]-]+) [^=]*=(.*)$/\2 \3/p'
}

# An option as each file spells it: --name, or -l name for fish, \-\-name in roff.
check_option() {
  local name=$1 where=$2 section=$3
  has_word "$bash_file" "--$name" || fail "bash completion lacks --$name ($where)"
  has_word "$zsh_file" "--$name" || fail "zsh completion lacks --$name ($where)"
  has_word "$fish_file" "-l $name" || fail "fish completion lacks --$name ($where)"
  grep -qF -- "\\-\\-${name//-/\\-}" <<<"$section" || fail "man page lacks --$name in $where"
}

main_help=$("$tool" --help) || fail "$tool --help failed"
commands=$(sed -n '/^Subcommands:/,/^$/p' <<<"$main_help" | grep -oE '^  [a-z]+' | tr -d ' ')
[[ -n $commands ]] || fail "no commands found in --help"

global_section=$(man_section ".SH GLOBAL OPTIONS")
for name in $(long_options <<<"$main_help"); do
  check_option "$name" "global options" "$global_section"
done

for command in $commands; do
  for file in "$bash_file" "$zsh_file" "$fish_file"; do
    has_word "$file" "$command" || fail "$(basename "$file") lacks the command $command"
  done
  section=$(man_section ".SS \"$command")
  [[ -n $section ]] || fail "man page has no section for $command"
  help=$("$tool" "$command" --help) || fail "$tool $command --help failed"
  for name in $(long_options <<<"$help"); do
    [[ $name == help ]] && continue  # every command takes it; shown once among the global options
    check_option "$name" "$command" "$section"
  done
  while read -r name default; do
    [[ -n $name ]] || continue
    grep -qF -- "(default: ${default//-/\\-})" <<<"$(grep -A1 -F -- "\\-\\-${name//-/\\-}" <<<"$section")" ||
      fail "man page does not give --$name of $command the default $default"
  done < <(defaults <<<"$help")
done

exit_section=$(man_section ".SH EXIT STATUS")
for code in $(sed -n '/^Exit codes:/,$p' <<<"$main_help" | grep -oE '^  [0-9]+' | tr -d ' '); do
  grep -qxF ".B $code" <<<"$exit_section" || fail "man page's EXIT STATUS lacks $code"
done

bash -n "$bash_file" || fail "bash cannot parse $bash_file"
if command -v zsh >/dev/null; then zsh -n "$zsh_file" || fail "zsh cannot parse $zsh_file"; fi
if command -v fish >/dev/null; then fish -n "$fish_file" || fail "fish cannot parse $fish_file"; fi
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$man_file" 2>&1)
  [[ -z $warnings ]] || fail "groff warns on the man page: $warnings"
fi

[[ $failures -eq 0 ]] || { echo "$failures failure(s)" >&2; exit 1; }
echo "completions and man page match the tool's help"
