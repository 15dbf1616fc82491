# fish completion for mirrowpine-manifest: commands, their options, and
# files or folders where an option or argument names one.

set -l commands publish prune probe show catalog resolve verify diff keygen sync version

complete -c mirrowpine-manifest -f

# Global options.
complete -c mirrowpine-manifest -s h -l help -d 'Print help and exit'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Print the version and exit'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -s q -l quiet -d 'Print only problems and errors; no progress'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -s v -l verbose -d 'Print more of what is done'

# Commands.
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a publish -d 'Turn a source tree into a distribution'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a prune -d 'Remove what no kept manifest references'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a probe -d 'Print the version number of a manifest'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a show -d 'Summarise a manifest of version 1 or 2'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a catalog -d 'List the entries of a namespace catalog'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a resolve -d 'Find the object that holds one file'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a verify -d 'Check every catalog and object of a distribution'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a diff -d 'List files added, changed and removed between two distributions'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a keygen -d 'Make an Ed25519 key pair for signing manifests'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a sync -d 'Make DEST a verified mirror of the distribution at ORIGIN'
complete -c mirrowpine-manifest -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version of the tool and the library'

# Arguments that name files or folders.
complete -c mirrowpine-manifest -n "__fish_seen_subcommand_from probe show catalog keygen" -F
complete -c mirrowpine-manifest -n "__fish_seen_subcommand_from publish prune resolve verify diff sync" -a '(__fish_complete_directories)'

# publish
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l format -x -a 'v1 v2' -d 'Manifest version'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l shard-template -x -d 'Object URL template'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l catalog-template -x -d 'Catalog URL template (version 2)'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l source -x -d 'Source iterations PORTAL,CELL,LOCAL'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l generated-at -x -d 'Generation time YYYY-MM-DDTHH:MM:SSZ'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l boot -r -F -d 'Boot archive'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l boot-covers -r -F -d 'File of shard keys the boot archive holds (version 1)'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l allow-empty -d 'Publish a source tree that holds no file'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l rehash -d 'Hash every source file, ignoring the stat cache'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l sign -r -F -d 'Private key that signs the manifest (repeatable)'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l expires -x -d 'How long the signatures stay valid, such as 30d'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish' -l unsigned -d 'Publish unsigned into a signed OUT, removing its signature'

# publish, prune: --wait; prune: --keep
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish prune' -l wait -d 'Wait for another publish or prune of the folder'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from prune' -l keep -x -d 'Previous manifests to keep (default 3)'

# show, catalog, resolve, verify, diff, sync: --json
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from show catalog resolve verify diff sync' -l json -d 'Print JSON'

# catalog
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from catalog' -l namespace -x -d 'Namespace the catalog describes'

# diff
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from diff' -l exit-code -d 'Exit with 1 when the distributions differ'

# verify, sync
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from verify sync' -l trusted-key -r -F -d 'Public key (KEY.pub) the manifest must be signed with'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l allow-rollback -d 'Accept a signed manifest older than the last accepted'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l reset-trust-state -d 'Forget the keys and the last manifest DEST records'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l keep -x -d 'Earlier manifests DEST keeps with their objects (default 3, or all)'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l verify-held -d 'Hash every object DEST holds and fetch the wrong ones again'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from verify' -l documents-only -d 'Check the manifest, signature and catalogs, but no object'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l dry-run -d 'Print the plan and write nothing into DEST'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l wait -d 'Wait for another sync or publish into DEST'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l timeout -x -d 'Seconds one attempt at one transfer may take (default 600)'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l retries -x -d 'Further attempts per transfer (default 5)'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l manifest-max-age -x -d 's3:// DEST: seconds caches may keep the manifest (default 60)'
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from sync' -l lease-time -x -d 's3:// DEST: seconds the push lease lasts unless renewed (default 300)'

# publish, verify, sync: --jobs
complete -c mirrowpine-manifest -n '__fish_seen_subcommand_from publish verify sync' -s j -l jobs -x -d 'Parallel jobs (default: one per core)'
