#!/bin/sh
# Runs a test program as a tree started by init without a session of its own (CI's runner is such an init): in a
# PID namespace of its own, where the session leader outside is not seen and the session's id reads 0.
# Exits 77 (skipped) where no such namespace can be made.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc -- "$@"
elif unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --user --map-root-user --pid --fork --mount-proc -- "$@"
fi
echo "no PID namespace can be made here" >&2
exit 77
