#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are installed: installs the
# missing ones when run as root, else prints the commands that would. The
# package names are those of Debian 12 (bookworm), which the README names.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libtirpc-dev libpam0g-dev libncurses-dev
      libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-0 sqlite3 liblmdb0 rpcbind ccache uuid-runtime
      libcrypt-dev libpam-modules strace logrotate
      util-linux clang libclang-rt-14-dev lld fuse3 libfuse3-dev bindfs)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  # A fresh machine's package lists are empty: the update comes first.
  echo "Missing packages. Run:"
  echo "  sudo apt-get update"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi
