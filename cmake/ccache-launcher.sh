#!/usr/bin/env bash
# ccache-launcher.sh ROOT COMPILER ARGS...: runs the compiler through ccache with every argument
# under ROOT (the clone) made relative to the build folder, so that clones of one commit hash alike.
# ccache rewrites most paths itself (base_dir), but not those that follow -Xclang, which is how
# clang is given the precompiled header.
root=$1
shift
args=()
case $PWD/ in
  "$root"/*)
    up=$(sed 's|/[^/]*|../|g' <<<"${PWD#"$root"}")
    for a in "$@"; do
      case $a in "$root"/*) a="$up${a#"$root"/}" ;; esac
      args+=("$a")
    done
    ;;
  *) args=("$@") ;;
esac
export CCACHE_BASEDIR="$root" CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
exec ccache "${args[@]}"
