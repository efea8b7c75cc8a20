#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, if any are missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
      python3 python3-aiosmtpd postfix dovecot-core dovecot-pop3d dnsmasq-base openssl
      shared-mime-info xvfb xauth
      curl time msmtp swaks libnet-ssleay-perl clang-14 libclang-rt-14-dev llvm-14 doxygen libtsan2)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # The tests run their own mail servers on free ports: the packages' system services
  # (Postfix on 25, Dovecot on 110/143) are not wanted, so they are kept from starting
  # while the packages are installed, unless the machine already has a policy of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  status=0
  $sudo apt-get update -qq || status=$?
  if [ $status -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" || status=$?
  fi
  if [ $own_policy -eq 1 ]; then $sudo rm -f "$policy"; fi
  if [ $status -ne 0 ]; then exit $status; fi
fi

# Exim for the end-to-end tests. As a Debian package it conflicts with Postfix, so its daemon
# is unpacked into .cache/exim4 instead of installed; the binary looks up its build-time user
# "Debian-exim" at start, which the package would have created. Without network this only
# warns: the Exim tests then skip and say why.
exim_dir="$(cd "$(dirname "$0")/.." && pwd)/.cache/exim4"
if [ ! -x "$exim_dir/usr/sbin/exim4" ]; then
  echo "setup: unpacking exim4-daemon-light into $exim_dir"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  deb_dir="$(mktemp -d)"
  chmod 755 "$deb_dir"   # apt's download user writes there
  if (cd "$deb_dir" && { apt-get download -qq exim4-daemon-light 2>/dev/null \
        || { $sudo apt-get update -qq && apt-get download -qq exim4-daemon-light; }; }); then
    rm -rf "$exim_dir.new"
    mkdir -p "$(dirname "$exim_dir")"
    dpkg-deb -x "$deb_dir"/exim4-daemon-light_*.deb "$exim_dir.new"
    # The package's binary is set-uid root; a copy in a work tree must not be.
    chmod u-s "$exim_dir.new/usr/sbin/exim4"
    rm -rf "$exim_dir"
    mv "$exim_dir.new" "$exim_dir"
  else
    echo "setup: warning: could not fetch exim4-daemon-light; the Exim tests will skip" >&2
  fi
  rm -rf "$deb_dir"
fi
if ! getent passwd Debian-exim >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin Debian-exim
fi
