# The journal of the machine's paths the test sandbox places over: written
# by tests/sandbox/ks-sandbox before it overlays anything, compared with the
# machine by scripts/check-host. Sourced by both (POSIX sh), so that both
# describe a path alike.
#
# A record is two lines: the path (which holds no newline: ks-sandbox
# refuses one), then where its links lead and what is there: a file's mode,
# owner, SHA-256 and extended attributes, or that there is no file, or no
# folder on the way.

# Without getfattr the extended attributes cannot be told: every record is
# refused, loudly, rather than written without them.
journal_can_record() {
  command -v getfattr >/dev/null 2>&1 && return 0
  echo "host-journal.sh: getfattr (Debian's package attr) is missing: the extended attributes of a path cannot be recorded" >&2
  return 2
}

# The extended attributes of file $1, of every namespace (security., so file
# capabilities; trusted.; system., so ACLs; user.), as name=0xVALUE sorted by
# name on one line; nothing when it has none.
journal_xattrs() {
  a=$(getfattr -d -m - -e hex --absolute-names -- "$1") || return 1
  printf '%s\n' "$a" | LC_ALL=C sort | LC_ALL=C awk '$0 != "" && !/^# file: / { printf "%s%s", s, $0; s = " " }'
}

# Prints the record of path $1, in one write (appends of several sandboxes
# at once stay whole).
journal_record() {
  journal_can_record || return
  if r=$(readlink -f -- "$1"); then
    if [ -f "$r" ]; then
      if m=$(stat -c '%A %U:%G' -- "$r") && sum=$(sha256sum <"$r"); then
        x=$(journal_xattrs "$r") || x="(unreadable)"
        what="$m sha256 ${sum%% *}${x:+ xattrs $x}"
      else
        what="(unreadable)"
      fi
    elif [ -e "$r" ] || [ -L "$r" ]; then
      what="(no file)"
    else
      what="(missing)"
    fi
  else
    r="(no folder)" what=
  fi
  printf '%s\n-> %s%s\n' "$1" "$r" "${what:+ $what}"
}
