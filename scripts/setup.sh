#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, if any are missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
      python3 python3-aiosmtpd postfix dovecot-core dovecot-pop3d dnsmasq-base openssl
      shared-mime-info xvfb xauth
      curl time clang-14 libclang-rt-14-dev llvm-14)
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
