// Whether this process runs inside the test sandbox (tests/sandbox/ks-sandbox):
// KS_SANDBOX=1, and /opt/kestrova on the sandbox's own tmpfs on /opt rather
// than on the machine's /opt or on something mounted over it. Shared by the
// test programs' guard and the stand-ins built from C++, so that neither ever
// acts on the machine's own files.
#pragma once

#include <string>

namespace kstest {

// Empty inside the sandbox, else why not (for a message).
std::string sandbox_problem();

}  // namespace kstest
