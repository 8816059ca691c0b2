#pragma once

#include <QString>

// Writes the ledger a new node starts from: schema, genesis block and the founder's
// registration, as one self-contained SQLite file (no write-ahead log beside it). Needs no
// network and no keys, so the result is the same on every machine.
class StarterDatabaseGenerator
{
public:
    StarterDatabaseGenerator() = delete;

    // An existing file at path is replaced only once the new one is complete; on failure it
    // stays as it was and errorText says why.
    static bool generate(const QString& path, QString* errorText = nullptr);
};
