#!/usr/bin/env bash
# Makes sure the Debian packages that a job needs are installed. Run as root
# it installs what is missing (adding the i386 architecture first when Wine's
# 32-bit half is wanted); otherwise it names the missing packages and fails.
# Usage: ensure-packages.sh build|test
set -euo pipefail

build_packages=(cmake ninja-build g++ libcli11-dev libfast-float-dev googletest)
# The MinGW toolchains are the posix-thread ones that cmake/mingw-*.cmake
# name; Wine runs 64-bit programs with wine64, 32-bit ones with wine32:i386.
# GNU time measures the host's peak memory in the load tests.
test_packages=("${build_packages[@]}" g++-multilib g++-mingw-w64-i686-posix
  g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 libbenchmark-dev clang libclang-rt-14-dev
  time)

case "${1:-}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing missing Debian packages: ${missing[*]}"
for package in "${missing[@]}"; do
  if [[ "$package" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
