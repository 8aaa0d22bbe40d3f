# The stand-ins' one check that they run inside the test sandbox
# (tests/sandbox/ks-sandbox), as the test programs' own does
# (tests/common/sandbox_check.cpp): KS_SANDBOX=1, /opt the sandbox's tmpfs
# with /opt/kestrova on it, not on something mounted over it. Anywhere else
# a stand-in does nothing: a message and status 126.
#
# A stand-in is copied alone to a system path, so it finds this file where
# ks-sandbox puts it, /opt/.ks-sandbox/standin-check, which exists only
# inside the sandbox (missing, the stand-in refuses too). Shell stand-ins
# source it; Python ones run /bin/sh -c '. /opt/.ks-sandbox/standin-check'
# TOOL. It is read by the shell itself: some stand-ins run hundreds of times
# a test. $0 names the stand-in in the message.
ks_problem="KS_SANDBOX=1 is not set"
if [ "${KS_SANDBOX:-}" = 1 ]; then
  ks_problem="/opt/kestrova is not on the sandbox's private tmpfs"
  while read -r _ _ _ _ ks_point ks_rest; do
    case $ks_point in
      /opt) case $ks_rest in *" - tmpfs ks-opt "*) ks_problem= ;; *) ks_problem="/opt is not the sandbox's tmpfs" ;; esac ;;
      /opt/kestrova) ks_problem="/opt/kestrova is mounted over" ;;
    esac
  done </proc/self/mountinfo
  [ ! -L /opt/kestrova ] || ks_problem="/opt/kestrova is a link"
fi
if [ -n "$ks_problem" ]; then
  echo "${0##*/}: a test stand-in, refusing to run outside the test sandbox ($ks_problem)" >&2
  exit 126
fi
unset ks_problem ks_point ks_rest
