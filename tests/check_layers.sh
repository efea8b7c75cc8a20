#!/usr/bin/env bash
# Includes run one way: each folder may include only itself and the folders below it.
#   tests/check_layers.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: check_layers.sh SOURCE_ROOT}
# Folder, then the folders it may include besides itself.
allowed=(
  "platform:"
  "resolver:platform"
  "text:"
  "mime:text platform"
  "smtp:mime text resolver platform"
  "component:smtp mime text resolver platform"
)
fail=0
for entry in "${allowed[@]}"; do
  dir=${entry%%:*}
  ok=" $dir ${entry#*:} "
  while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$hit")
    case $target in
      platform|resolver|text|mime|smtp|component|cli|app) ;;
      *) continue ;;
    esac
    if [[ $ok != *" $target "* ]]; then
      echo "check_layers: $file includes $target/ (above $dir/)" >&2
      fail=1
    fi
  done < <(grep -rHE '^#include "[a-z]+/' "$root/$dir" || true)
done
[ $fail -eq 0 ] && echo "check_layers: includes run one way"
exit $fail
