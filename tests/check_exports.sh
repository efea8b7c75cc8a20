#!/usr/bin/env bash
# The shared library's dynamic symbol table: the public classes are there, and nothing else
# of the library's own is (no resolver, session, encoder or parser internals).
#   tests/check_exports.sh path/to/libpostrider.so
set -euo pipefail
lib=${1:?usage: check_exports.sh LIBRARY}

# Demangled names of the defined dynamic symbols, without address and type; a sanitizer
# build adds bookkeeping symbols of its own.
names=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //' \
        | grep -Ev '^_+(odr_)?(asan|ubsan|sanitizer|sancov)' || true)
[ -n "$names" ] || { echo "check_exports: $lib exports nothing" >&2; exit 1; }

fail=0
for wanted in 'clsPostrider::clsPostrider(' 'clsPostrider::Send()' 'clsPostrider::staticMetaObject' \
              'clsPostrider::SendSuccesful()' 'larkpost::Winsock::Winsock(' 'larkpost::Winsock::Connect()' \
              'vtable for clsPostrider' 'typeinfo for larkpost::Winsock' 'clsPostrider::SendAsync()' \
              'PostriderReply::finished()' 'PostriderReply::staticMetaObject'; do
  if ! grep -qF -- "$wanted" <<<"$names"; then
    echo "check_exports: missing: $wanted" >&2
    fail=1
  fi
done

public='^((typeinfo|typeinfo name|vtable) for )?(clsPostrider|PostriderReply|larkpost::Winsock)(::|$)'
# Run-time type data of Qt's own classes may be emitted here too (UBSan's vptr check does).
qt_rtti='^(typeinfo|typeinfo name) for Q[A-Za-z0-9_]*$'
# std::shared_ptr's control-block base classes carry default visibility in libstdc++; they
# name no type of ours.
std_shared='^((typeinfo|typeinfo name|vtable) for )?std::(_Sp_[A-Za-z_]+|_Mutex_base)(<[^ ]*>)?(::_S_ti\(\)::__tag)?$'
if stray=$(grep -Ev "$public" <<<"$names" | grep -Ev "$qt_rtti" | grep -Ev "$std_shared"); then
  echo "check_exports: exported beyond the public classes:" >&2
  echo "$stray" | head -20 >&2
  fail=1
fi
if leaked=$(grep -E 'modMXQuery|larkpost::(Encode|Decode|dns::|resolver::|cli::|Session|Reply|Smtp)' <<<"$names"); then
  echo "check_exports: internals among the exports:" >&2
  echo "$leaked" | head -20 >&2
  fail=1
fi
[ $fail -eq 0 ] && echo "check_exports: $(wc -l <<<"$names") symbols, none of the library's internals"
exit $fail
