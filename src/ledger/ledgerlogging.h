#pragma once

// Whether the ledger store writes its per-block and per-transaction success lines: the
// application's verbose-logging setting, read at most once a second, because the store
// asks for every transaction it writes and reading the setting costs more than the write's
// bookkeeping. A change of the setting takes effect within that second.
class LedgerLogging
{
public:
    static bool verbose();
};
