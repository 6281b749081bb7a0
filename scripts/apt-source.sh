#!/usr/bin/env bash
# Debian 12 source packages through apt, from the mirrors this machine
# already uses, without touching its apt configuration: the Debian entries of
# its sources are copied as deb-src entries into a private apt directory,
# where apt keeps its lists and downloads too. Sourced by the scripts that
# build a library from Debian's source (scripts/build-liblzma-mingw.sh).
#
# The sources are read as apt reads them: sources.list and
# sources.list.d/*.list in the one-line format
# ("deb [option=value ...] URI SUITE COMPONENT..."), sources.list.d/*.sources
# in the deb822 format, under QUILLMARSH_APT_ETC (default /etc/apt).
#
# An entry is taken when it is enabled, names a mirror (not a cdrom:), names
# the main component and a bookworm suite (bookworm, bookworm-updates,
# bookworm-security; not backports), and is signed by the Debian archive
# keyring if it names a key. Third-party entries (their own keyring, their
# own suite or component) are left out. What is written names Debian's
# archive keyring whatever the entry said, so a third-party mirror that
# slips through fails apt's signature check instead of providing sources.

apt_source_suites=(bookworm bookworm-updates bookworm-security)
apt_source_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# The URIs taken, in the order first met, and their suites.
declare -ga _apt_source_uris=()
declare -gA _apt_source_suites_of=()

# _apt_source_take TYPES URIS SUITES COMPONENTS SIGNED_BY ENABLED: one entry,
# each argument a field's words.
_apt_source_take() {
  local -a type_list uri_list suite_list component_list key_list
  read -ra type_list <<<"$1"
  read -ra uri_list <<<"$2"
  read -ra suite_list <<<"$3"
  read -ra component_list <<<"$4"
  read -ra key_list <<<"${5//,/ }"
  [[ "${6,,}" != no ]] || return 0
  [[ " ${type_list[*]} " == *" deb "* || " ${type_list[*]} " == *" deb-src "* ]] || return 0
  [[ " ${component_list[*]} " == *" main "* ]] || return 0
  local key uri suite
  for key in "${key_list[@]}"; do
    [[ "${key##*/}" == debian-archive-* ]] || return 0
  done
  for uri in "${uri_list[@]}"; do
    while [[ "$uri" == */ ]]; do uri=${uri%/}; done
    for suite in "${suite_list[@]}"; do
      [[ " ${apt_source_suites[*]} " == *" $suite "* ]] || continue
      if [[ -z "${_apt_source_suites_of[$uri]+taken}" ]]; then
        _apt_source_uris+=("$uri")
        _apt_source_suites_of[$uri]=""
      fi
      [[ " ${_apt_source_suites_of[$uri]} " == *" $suite "* ]] ||
        _apt_source_suites_of[$uri]+=" $suite"
    done
  done
}

# _apt_source_read_lines FILE: the one-line format; "#" starts a comment.
_apt_source_read_lines() {
  local line type rest inner option uri suite components signed_by
  local -a options
  while IFS= read -r line || [[ -n "$line" ]]; do
    line=${line%%#*}
    read -r type rest <<<"$line" || true
    [[ "$type" == deb || "$type" == deb-src ]] || continue
    signed_by=""
    if [[ "$rest" == "["* ]]; then
      [[ "$rest" == *"]"* ]] || continue
      inner=${rest%%]*}
      read -ra options <<<"${inner:1}"
      rest=${rest#*]}
      for option in "${options[@]}"; do
        [[ "${option,,}" != signed-by=* ]] || signed_by=${option#*=}
      done
    fi
    # A disc, not a mirror; its label may hold blanks.
    [[ "$rest" != cdrom:* ]] || continue
    read -r uri suite components <<<"$rest" || true
    _apt_source_take "$type" "$uri" "$suite" "$components" "$signed_by" yes
  done <"$1"
}

# _apt_source_read_stanzas FILE: the deb822 format. Field names in any case;
# a line that starts with a blank continues the field before it (the words
# of an inline key among them, which are no keyring and leave the entry out).
_apt_source_read_stanzas() {
  local line field="" value types="" uris="" suites="" components="" signed_by="" enabled=""
  while IFS= read -r line; do
    if [[ -z "${line//[[:space:]]/}" ]]; then
      [[ -z "$types$uris" ]] ||
        _apt_source_take "$types" "$uris" "$suites" "$components" "$signed_by" "$enabled"
      types="" uris="" suites="" components="" signed_by="" enabled="" field=""
      continue
    fi
    [[ "$line" != "#"* ]] || continue
    if [[ "$line" == [[:space:]]* ]]; then
      value=$line
    else
      field=${line%%:*}
      field=${field,,}
      value=${line#*:}
    fi
    case "$field" in
      types) types+=" $value" ;;
      uris) uris+=" $value" ;;
      suites) suites+=" $value" ;;
      components) components+=" $value" ;;
      signed-by) signed_by+=" $value" ;;
      enabled) enabled=${value//[[:space:]]/} ;;
    esac
  done < <(cat "$1" && echo)
}

# apt_source_prepare DIR: a fresh private apt directory DIR whose only
# sources are deb-src entries for the Debian entries of the machine's.
apt_source_prepare() {
  local dir=$1 etc=${QUILLMARSH_APT_ETC:-/etc/apt} file uri
  _apt_source_uris=()
  _apt_source_suites_of=()
  [[ ! -f "$etc/sources.list" ]] || _apt_source_read_lines "$etc/sources.list"
  for file in "$etc"/sources.list.d/*.list; do
    [[ ! -f "$file" ]] || _apt_source_read_lines "$file"
  done
  for file in "$etc"/sources.list.d/*.sources; do
    [[ ! -f "$file" ]] || _apt_source_read_stanzas "$file"
  done
  if ((${#_apt_source_uris[@]} == 0)); then
    echo "apt-source: no Debian entry with a bookworm suite and the main component in" \
      "$etc/sources.list, $etc/sources.list.d/*.list or *.sources" >&2
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  for uri in "${_apt_source_uris[@]}"; do
    printf 'Types: deb-src\nURIs: %s\nSuites:%s\nComponents: main\nSigned-By: %s\n\n' \
      "$uri" "${_apt_source_suites_of[$uri]}" "$apt_source_keyring"
  done >"$dir/sources.list.d/debian-src.sources"
  for uri in "${_apt_source_uris[@]}"; do
    echo "apt-source: deb-src $uri${_apt_source_suites_of[$uri]} main"
  done
}

# apt_source_apt DIR ARGUMENT...: apt-get with DIR's sources, lists and
# cache, and nothing of the system's but its apt.conf.d (a proxy, say).
apt_source_apt() {
  local dir=$1
  shift
  # The locks are the system's only for the system's own directories, so
  # none is needed here. The download directory belongs to whoever runs this,
  # not to apt's unprivileged _apt user: root downloads directly instead of
  # warning.
  apt-get \
    -o "Dir::Etc::SourceList=$dir/sources.list" \
    -o "Dir::Etc::SourceParts=$dir/sources.list.d" \
    -o "Dir::State::Lists=$dir/lists" \
    -o "Dir::Cache=$dir/cache" \
    -o Debug::NoLocking=1 \
    -o APT::Sandbox::User=root \
    "$@"
}

# apt_source_get DIR PACKAGE DEST: reads the source index into DIR, then
# fetches PACKAGE's source into DEST. apt checks the files against the signed
# index; dpkg-source unpacks them and applies Debian's patches. The logs stay
# in DIR (update.log, source.log) and are shown when a step fails.
apt_source_get() {
  local dir=$1 package=$2 dest=$3
  echo "apt-source: reading the source index (private apt directory $dir)"
  apt_source_apt "$dir" -q update >"$dir/update.log" 2>&1 || {
    cat "$dir/update.log" >&2
    return 1
  }
  (cd "$dest" && apt_source_apt "$dir" -q source "$package") >"$dir/source.log" 2>&1 || {
    cat "$dir/source.log" >&2
    return 1
  }
}
