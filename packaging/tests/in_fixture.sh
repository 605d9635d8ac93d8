#!/bin/sh
# in_fixture.sh PASSWD HOMES COMMAND...: runs COMMAND without network, in a mount
# namespace where PASSWD stands in for /etc/passwd and HOMES for /home.
passwd=$1 homes=$2
shift 2
exec unshare --net --mount --propagation private -- sh -c \
  'mount --bind "$1" /etc/passwd && mount --bind "$2" /home && shift 2 && exec "$@"' \
  sh "$passwd" "$homes" "$@"
