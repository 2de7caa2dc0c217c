#pragma once
// A program that holds credentials keeps them out of core files: it makes
// itself non-dumpable (no core file, no ptrace attach by the same user) and
// sets its core size limit to zero. The fatal-signal report is unaffected.

#include "support/result.hpp"

namespace quenvale::diagnostics {

// PR_SET_DUMPABLE 0 and RLIMIT_CORE 0 (soft and hard) for this process.
support::Status keep_secrets_out_of_core_files();

}  // namespace quenvale::diagnostics
