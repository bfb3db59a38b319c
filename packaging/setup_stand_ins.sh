# shellcheck shell=bash
# Stand-ins for the programs that ./setup runs, for the tests that run it
# (sourced).  write_setup_stand_ins DIR writes them into DIR, to be put first
# on PATH:
#   id -u       answers $FAKE_UID;
#   sudo CMD    writes "sudo" to $LOG and runs CMD;
#   apt-get     writes "apt-get ARGUMENTS" to $LOG; fails (100) when
#               $FAKE_APT_FAILS is set; after an install, runs the shell text
#               $FAKE_APT_INSTALLS, if any (the install's effect);
#   dpkg-query  gives each package asked about the status "installed" when
#               $FAKE_INSTALLED is "all" or names it, else $FAKE_STATUS
#               (not-installed by default).
write_setup_stand_ins() {
    local dir=$1
    # shellcheck disable=SC2016 # the stand-ins expand them when they run
    {
        printf '#!/bin/sh\n[ "$1" = -u ] && echo "$FAKE_UID"\n' >"$dir/id"
        printf '#!/bin/sh\necho "sudo" >>"$LOG"\nexec "$@"\n' >"$dir/sudo"
    }
    cat >"$dir/apt-get" <<'STAND_IN'
#!/bin/sh
echo "apt-get $*" >>"$LOG"
[ -z "${FAKE_APT_FAILS-}" ] || exit 100
[ "$1" != install ] || [ -z "${FAKE_APT_INSTALLS-}" ] || sh -c "$FAKE_APT_INSTALLS"
STAND_IN
    cat >"$dir/dpkg-query" <<'STAND_IN'
#!/bin/sh
for name; do
    case "$name" in -*) continue ;; esac
    case " ${FAKE_INSTALLED-} " in
    " all " | *" $name "*) echo "$name installed" ;;
    *) echo "$name ${FAKE_STATUS:-not-installed}" ;;
    esac
done
STAND_IN
    chmod +x "$dir/id" "$dir/sudo" "$dir/apt-get" "$dir/dpkg-query"
}
