# bash completion for mirrowpine-manifest: commands, their options, and
# files or folders where an option or argument names one.

_mirrowpine_manifest() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  local commands="publish prune probe show catalog resolve verify diff keygen sync version"
  local global="--help -h --version -V --quiet -q --verbose -v"

  # The command is the first word that is not an option.
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  # Values of options that take one.
  case $prev in
    --format) COMPREPLY=($(compgen -W "v1 v2" -- "$cur")); return ;;
    --boot|--boot-covers|--trusted-key|--sign) _filedir 2>/dev/null || COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --shard-template|--catalog-template|--source|--generated-at|--namespace|--jobs|-j|--expires|--keep|--timeout|--retries|--manifest-max-age|--lease-time) return ;;
  esac

  local options="--help -h" paths=file
  case $command in
    publish)
      options+=" --format --shard-template --catalog-template --source --generated-at --boot --boot-covers --wait --allow-empty --rehash --sign --expires --unsigned --jobs -j"
      paths=dir ;;
    prune) options+=" --keep --wait"; paths=dir ;;
    probe) ;;
    show) options+=" --json" ;;
    catalog) options+=" --namespace --json" ;;
    resolve) options+=" --json"; paths=dir ;;
    verify) options+=" --json --documents-only --trusted-key --jobs -j"; paths=dir ;;
    diff) options+=" --json --exit-code"; paths=dir ;;
    keygen) ;;
    sync) options+=" --trusted-key --allow-rollback --reset-trust-state --keep --verify-held --json --dry-run --wait --timeout --retries --manifest-max-age --lease-time --jobs -j"; paths=dir ;;
    version) paths="" ;;
    *) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ $paths == dir ]]; then
    _filedir -d 2>/dev/null || COMPREPLY=($(compgen -d -- "$cur"))
  elif [[ $paths == file ]]; then
    _filedir 2>/dev/null || COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -F _mirrowpine_manifest mirrowpine-manifest
