#!/usr/bin/env bash
# Runs a command inside a fresh network namespace with only loopback up, so that no datagram
# can leave the host. Where no namespace can be made, it runs on the host (senders still pin
# 127.0.0.1) and says so.
set -euo pipefail

if [ "${VORN_IN_NETNS:-}" = 1 ]; then
    exec "$@"
fi
inner='ip link set lo up && exec "$@"'
if unshare --net true 2>/dev/null; then
    exec env VORN_IN_NETNS=1 unshare --net bash -c "$inner" bash "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
    exec env VORN_IN_NETNS=1 unshare --user --map-root-user --net bash -c "$inner" bash "$@"
fi
echo "netns: no private network namespace here; running on the host's 127.0.0.1 alone" >&2
exec "$@"
