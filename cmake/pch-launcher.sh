#!/bin/sh
# Runs a compile of the precompiled headers' targets (the launcher and compiler follow as arguments)
# after removing the .gch it writes: GCC would otherwise read the old one through `-include` while
# making the new one, so the result, and its compile-cache key, would depend on the build folder's
# history instead of on the sources.
for a do
  case $a in *.gch) rm -f "$a" ;; esac
done
exec "$@"
