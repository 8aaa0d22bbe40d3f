# The journal of the machine's paths the test sandbox places over: written
# by tests/sandbox/ks-sandbox before it overlays anything, compared with the
# machine by scripts/check-host. Sourced by both (POSIX sh), so that both
# describe a path alike.
#
# A record is two lines: the path (which holds no newline: ks-sandbox
# refuses one), then where its links lead and what is there: a file's mode,
# owner and SHA-256, or that there is no file, or no folder on the way.

# Prints the record of path $1, in one write (appends of several sandboxes
# at once stay whole).
journal_record() {
  if r=$(readlink -f -- "$1"); then
    if [ -f "$r" ]; then
      if m=$(stat -c '%A %U:%G' -- "$r") && sum=$(sha256sum <"$r"); then
        what="$m sha256 ${sum%% *}"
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
