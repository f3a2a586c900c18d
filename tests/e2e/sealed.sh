#!/usr/bin/env bash
# Runs a shell command line sealed off, as root: in a network namespace with
# only loopback, so nothing the web engine or a library tries can leave the
# machine, and a mount namespace whose X socket folder and compiled-keymap
# folder are tmpfs of its own. X servers in other network namespaces all take
# display 0: with one shared /tmp/.X11-unix each server's start and exit
# unlinked the others' socket path (after which Xvfb 21.1 stops watching new
# clients), and with one shared /var/lib/xkb servers that start together
# write, read and remove the same server-0.xkm, and one fails to compile its
# keymap and does not start.
# Usage: sealed.sh 'command line'
set -euo pipefail
exec unshare --net --mount --propagation private --fork --kill-child -- sh -c \
  "mkdir -p /tmp/.X11-unix /var/lib/xkb && mount -t tmpfs -o mode=1777 tvk-x11 /tmp/.X11-unix && mount -t tmpfs -o mode=0755 tvk-xkb /var/lib/xkb && ip link set lo up && $1"
