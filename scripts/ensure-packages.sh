#!/usr/bin/env bash
# Makes sure the Debian packages that a job needs are installed. Run as root
# it installs what is missing (adding the i386 architecture first when Wine's
# 32-bit half is wanted); otherwise it names the missing packages and fails.
# Usage: ensure-packages.sh build|test
set -euo pipefail

# xllhost reads and writes workbook files with expat, libzip and zlib; its
# special functions and distributions are Boost.Math's (header-only; the
# package brings the other Boost headers it includes); its regular expressions
# are PCRE2's.
build_packages=(cmake ninja-build g++ libcli11-dev libfast-float-dev googletest libexpat1-dev
  libzip-dev zlib1g-dev libboost-math-dev libpcre2-dev)
# The MinGW toolchains are the posix-thread ones that cmake/mingw-*.cmake
# name; Wine runs 64-bit programs with wine64, 32-bit ones with wine32:i386.
# The i386 build links the :i386 workbook and PCRE2 libraries; the MinGW builds
# link Debian's static MinGW zlib and compile expat, libzip and PCRE2 from their Debian
# source packages, which dpkg-dev's dpkg-source unpacks
# (cmake/MingwLibraries.cmake).
# GNU time measures the host's peak memory in the load tests; libtsan2 is
# GCC's ThreadSanitizer runtime (the linux-tsan leg).
test_packages=("${build_packages[@]}" g++-multilib libexpat1-dev:i386 libzip-dev:i386
  zlib1g-dev:i386 libpcre2-dev:i386 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev wine wine64 wine32:i386 libbenchmark-dev clang libclang-rt-14-dev time libtsan2)

case "${1:-}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

# installed PACKAGE: true when PACKAGE is installed; a name without an
# architecture means the machine's own one (or "all"), as for apt-get, even
# when the package of another architecture is installed beside it.
installed() {
  if [[ "$1" == *:* ]]; then
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
  else
    dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null |
      grep -qxE "($(dpkg --print-architecture)|all) install ok installed"
  fi
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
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
