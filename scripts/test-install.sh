#!/usr/bin/env bash
# Uses the component the way an outside program does, from an already built tree
# (build/, or $LARKPOST_BUILD):
#   1. installs it into a temporary prefix, checks that the installed headers include only
#      installed headers, builds examples/send-mail (copied out of the tree) with
#      find_package(Postrider) and again with pkg-config, and sends a message with each
#      through aiosmtpd;
#   2. builds the Debian package with CPack, checks its file list and dependencies, lets apt
#      resolve it (simulated) and sends a message with the postrider it holds, unpacked into
#      a throw-away folder;
#   3. builds the example in a host project that takes this tree by add_subdirectory() with
#      the window and the tests switched off, and checks that only Qt Core and Network were
#      looked for.
# Everything it makes lies in one temporary folder that is removed on every path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${LARKPOST_BUILD:-build}" && pwd)
py=/usr/bin/python3
sendcheck="$root/tests/e2e/sendcheck.py"

work=$(mktemp -d /tmp/larkpost-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
step() { echo "== test-install: $*"; }
fail() { echo "test-install: $*" >&2; exit 1; }

# Sends one message with a program taking HOST PORT FROM TO SUBJECT.
send_with() {
  local subject=$1
  shift
  "$py" "$sendcheck" "$subject" "$@" 127.0.0.1 '{port}' sender@example.org rcpt@example.org "$subject"
}

step "install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
headers="$prefix/include/postrider"
[ -f "$headers/clsPostrider.h" ] && [ -f "$headers/PostriderReply.h" ] && [ -f "$headers/winsock.h" ] || fail "public headers missing in $headers"
# An installed header may include the C++ library, Qt and the other installed headers,
# nothing else.
for h in "$headers"/*.h; do
  while read -r inc; do
    case "$inc" in
      \<Q*|\<[a-z_]*\>) ;;
      \<postrider/*\>) name=${inc#<postrider/}; [ -f "$headers/${name%>}" ] || fail "$h includes $inc, which is not installed" ;;
      *) fail "$h includes $inc, which is not installed" ;;
    esac
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"][^>"]+[>"]).*/\1/p' "$h")
done

step "example with find_package(Postrider)"
cp -r "$root/examples/send-mail" "$work/send-mail-src"
cmake -S "$work/send-mail-src" -B "$work/send-mail-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/send-mail-cmake" -j2 >/dev/null
send_with "Built with CMake" "$work/send-mail-cmake/send-mail"

step "example with pkg-config"
pcdir=$(dirname "$(find "$prefix" -name postrider.pc -print -quit)")
[ "$(PKG_CONFIG_PATH="$pcdir" pkg-config --modversion postrider)" = "$(sed -nE 's/^project\(LarkPost VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")" ] \
  || fail "postrider.pc has the wrong version"
# shellcheck disable=SC2046 # the flags are meant to split
c++ -std=c++17 -Wall -Wextra -o "$work/send-mail-pc" "$work/send-mail-src/main.cpp" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs postrider)
libdir=$(dirname "$(find "$prefix" -name 'libpostrider.so.1' -print -quit)")
LD_LIBRARY_PATH="$libdir" send_with "Built with pkg-config" "$work/send-mail-pc"

step "Debian package"
rm -f "$build"/larkpost_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$build"/larkpost_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for wanted in '/libpostrider\.so\.1$' '/libpostrider\.so\.1\.[0-9]+\.[0-9]+$' '/libpostrider\.so$' \
              '^\./usr/include/postrider/clsPostrider\.h$' '^\./usr/include/postrider/winsock\.h$' \
              '/cmake/Postrider/PostriderConfig\.cmake$' '/cmake/Postrider/PostriderConfigVersion\.cmake$' \
              '/cmake/Postrider/PostriderTargets\.cmake$' '/pkgconfig/postrider\.pc$' \
              '^\./usr/bin/postrider$' '^\./usr/bin/larkpost$' \
              '^\./usr/share/applications/larkpost\.desktop$' '^\./usr/share/icons/hicolor/scalable/apps/larkpost\.svg$'; do
  grep -Eq -- "$wanted" "$work/files" || fail "$(basename "$deb") lacks a file matching $wanted"
done
depends=$(dpkg-deb -f "$deb" Depends)
for pkg in libqt6core6 libqt6network6 libqt6widgets6 libc6; do
  grep -q "$pkg" <<<"$depends" || fail "Depends lacks $pkg: $depends"
done
echo "$(basename "$deb"): $(wc -l <"$work/files") entries; Depends: $depends"
apt-get install -s "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt cannot install $deb"; }
grep -q '^Inst larkpost ' "$work/apt.log" || { cat "$work/apt.log" >&2; fail "apt would not install larkpost"; }
dpkg -x "$deb" "$work/root"
# The packaged programs find the packaged library; nothing is left unresolved.
for exe in "$work/root/usr/bin/postrider" "$work/root/usr/bin/larkpost"; do
  LD_LIBRARY_PATH="$(dirname "$(find "$work/root" -name 'libpostrider.so.1' -print -quit)")" ldd "$exe" >"$work/ldd"
  if grep -q 'not found' "$work/ldd"; then cat "$work/ldd" >&2; fail "$exe has unresolved libraries"; fi
done
LD_LIBRARY_PATH="$(dirname "$(find "$work/root" -name 'libpostrider.so.1' -print -quit)")" \
  "$py" "$sendcheck" "Packaged postrider" "$work/root/usr/bin/postrider" \
  --SMTPHost=127.0.0.1 '--SMTPPort={port}' --from=sender@example.org --Recipient=rcpt@example.org \
  '--Subject=Packaged postrider' '--Message=Sent by the packaged postrider.' Send

step "add_subdirectory() with the window and the tests off"
mkdir -p "$work/host"
cat >"$work/host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.22)
project(Host LANGUAGES CXX)
set(LARKPOST_BUILD_APP OFF CACHE BOOL "" FORCE)
set(LARKPOST_BUILD_TESTS OFF CACHE BOOL "" FORCE)
add_subdirectory("$root" larkpost)
add_executable(send-mail "$work/send-mail-src/main.cpp")
target_link_libraries(send-mail PRIVATE Postrider::Postrider)
EOF
cmake -S "$work/host" -B "$work/host-build" -DCMAKE_BUILD_TYPE=Release >/dev/null
if grep -E '^Qt6(Gui|Widgets|Test)_DIR:' "$work/host-build/CMakeCache.txt" | grep -v NOTFOUND; then
  fail "the component alone looked for more of Qt than Core and Network"
fi
cmake --build "$work/host-build" --target send-mail -j2 >/dev/null
send_with "Built as a subproject" "$work/host-build/send-mail"

step "all passed"
