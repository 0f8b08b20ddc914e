#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Prints the folder that holds pipewire-alsa's ALSA plugins
# (libasound_module_pcm_pipewire.so, libasound_module_ctl_pipewire.so), taken
# out of Debian's package into CACHE without installing it: the package
# conflicts with pulseaudio, which other tests need on the same machine. The
# plugin links against libpipewire, so the package's version must be the
# installed pipewire's; a cache of another version is replaced.
set -euo pipefail
cache=$(realpath -m "${1:?usage: pipewire_alsa_plugin.sh CACHE_DIR}")
version=$(dpkg-query -W -f='${Version}' pipewire 2>/dev/null) || {
  echo "pipewire_alsa_plugin: pipewire is not installed" >&2
  exit 1
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
root=$cache/pipewire-alsa
lib=$root/usr/lib/$multiarch/alsa-lib
if [ "$(cat "$root/version" 2>/dev/null)" = "$version" ] &&
  [ -f "$lib/libasound_module_pcm_pipewire.so" ]; then
  echo "$lib"
  exit 0
fi
mkdir -p "$cache"
# Two tests of one build may ask at once: one downloads, the other waits.
exec 9>"$cache/pipewire-alsa.lock"
flock 9
if [ "$(cat "$root/version" 2>/dev/null)" = "$version" ] &&
  [ -f "$lib/libasound_module_pcm_pipewire.so" ]; then
  echo "$lib"
  exit 0
fi
download=$(mktemp -d "$cache/pipewire-alsa-download.XXXXXX")
trap 'rm -rf "$download"' EXIT
# apt's sandbox user may not write into a build folder: download into a
# folder it can reach, as the tools of the package index do.
chmod 755 "$download"
fetch() { (cd "$download" && apt-get download -q "pipewire-alsa=$version") >"$download/log" 2>&1; }
if ! fetch; then
  # A machine whose package lists are stale or missing: refresh them once.
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >>"$download/log" 2>&1 || true
  if ! fetch; then
    cat "$download/log" >&2
    echo "pipewire_alsa_plugin: could not download pipewire-alsa $version" >&2
    exit 1
  fi
fi
rm -rf "$root"
dpkg -x "$download"/pipewire-alsa_*.deb "$root"
echo "$version" >"$root/version"
[ -f "$lib/libasound_module_pcm_pipewire.so" ] || {
  echo "pipewire_alsa_plugin: the package holds no $lib/libasound_module_pcm_pipewire.so" >&2
  exit 1
}
echo "$lib"
