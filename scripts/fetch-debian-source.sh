#!/usr/bin/env bash
# Fetches and unpacks Debian source packages for the machine's own suite
# (<suite>, <suite>-updates, <suite>-security, as its apt sources list them)
# through a private apt set-up under DEST: no root, the system's apt untouched.
# cmake/MingwLibraries.cmake fetches the libraries the MinGW builds compile.
#   fetch-debian-source.sh DEST PACKAGE...
# For each PACKAGE it leaves DEST/PACKAGE/ (the unpacked tree, patches applied)
# and DEST/PACKAGE.version (the Debian version taken), and prints one line
# naming the version and where it came from. The newest version that the
# source indexes list is taken; when the archive does not serve that one's
# files, the newest one that it does serve is, and a warning says so.
# Exits 1, naming the package, when no version of it can be fetched.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 DEST PACKAGE..." >&2; exit 2; }
dest=$(realpath -m "$1")
shift
for tool in apt-get apt-cache dpkg-source; do
  command -v "$tool" >/dev/null ||
    { echo "fetch-debian-source: $tool is missing (Debian package dpkg-dev or apt)" >&2; exit 1; }
done

suite=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
[ -n "$suite" ] || { echo "fetch-debian-source: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_dir=$dest/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=-
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  # Run as root, apt would hand downloads to its _apt user, who may not
  # enter the build folder.
  -o APT::Sandbox::User="$(id -un)" -q)

# write_source_list: one deb-src line for every archive and component that
# the system's apt reads for the suite and its updates and security suites.
write_source_list() {
  local signed=""
  [ -f "$keyring" ] && signed="[signed-by=$keyring] "
  # The $(...) are apt's field names, not the shell's.
  # shellcheck disable=SC2016
  apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
    sort -u |
    awk -v suite="$suite" -v signed="$signed" '
      $2 == suite || $2 == suite "-updates" || $2 == suite "-security" {
        print "deb-src " signed $1 " " $2 " " $3
      }' >"$apt_dir/sources.list"
  if [ ! -s "$apt_dir/sources.list" ]; then
    echo "fetch-debian-source: the system's apt sources name no archive for $suite" >&2
    exit 1
  fi
}

# versions_newest_first PACKAGE: the versions of source PACKAGE that the
# indexes list, one a line, newest first (Debian's ordering).
versions_newest_first() {
  local -a found sorted=()
  mapfile -t found < <(apt-cache "${apt_options[@]}" showsrc --only-source "$1" 2>/dev/null |
    awk -v p="$1" '/^Package: / { take = ($2 == p) } take && /^Version: / { print $2 }' | sort -u)
  local v i
  for v in "${found[@]}"; do
    i=${#sorted[@]}
    sorted+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
      sorted[i]=${sorted[i - 1]}
      i=$((i - 1))
    done
    sorted[i]=$v
  done
  printf '%s\n' "${sorted[@]}"
}

# fetch PACKAGE: downloads and unpacks the newest version the archive serves.
fetch() {
  local package=$1 version download dsc_uri skipped=()
  local -a versions
  mapfile -t versions < <(versions_newest_first "$package")
  [ -n "${versions[0]:-}" ] ||
    { echo "fetch-debian-source: no source package $package in $suite" >&2; exit 1; }
  for version in "${versions[@]}"; do
    download=$dest/download/$package-$version
    rm -rf "$download"
    mkdir -p "$download"
    # The addresses are printed only while the files are not yet there.
    dsc_uri=$(cd "$download" && apt-get "${apt_options[@]}" source --print-uris \
      "$package=$version" | awk -F"'" '/\.dsc/ { print $2 }')
    if (cd "$download" && apt-get "${apt_options[@]}" source --download-only \
      "$package=$version" >"$download.log" 2>&1); then
      # The version file is written last: without it, the tree is fetched anew.
      rm -rf "${dest:?}/$package" "$dest/$package.version"
      # apt checked every file against the signed index; the .dsc's own
      # signature would need Debian's developer keyring, not wanted here.
      dpkg-source --no-copy -x "$download/${package}_${version#*:}.dsc" "$dest/$package" \
        >"$download.unpack.log" 2>&1 ||
        { cat "$download.unpack.log" >&2; exit 1; }
      printf '%s\n' "$version" >"$dest/$package.version"
      rm -rf "$download"
      [ ${#skipped[@]} -eq 0 ] || echo "fetch-debian-source: warning: the archive lists" \
        "$package ${skipped[*]} but does not serve its files; took $version" >&2
      echo "fetch-debian-source: $package $version from $dsc_uri"
      return
    fi
    skipped+=("$version")
    rm -rf "$download"
  done
  echo "fetch-debian-source: no version of $package could be fetched (${skipped[*]});" \
    "see $dest/download/*.log" >&2
  exit 1
}

write_source_list
apt-get "${apt_options[@]}" update >"$apt_dir/update.log" 2>&1 ||
  { cat "$apt_dir/update.log" >&2; exit 1; }
for package in "$@"; do fetch "$package"; done
