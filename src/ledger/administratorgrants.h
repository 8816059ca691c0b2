#pragma once

#include "ledger/ledgerposition.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

class LedgerDatabase;

// Who is a network administrator at a given place in the ledger. Rights come only from the
// signed chain of grants rooted in the founder's pinned key: a grant (an administrator's
// edit that sets "isZirovaNetAdmin") counts when its signer is the administrator it names
// and that administrator holds the right at the same place, at most five grants from the
// founder. Of a user's grants before the place, the latest in ledger order that counts
// decides. A time the sender claims orders nothing here but pending grants among themselves.
//
// The grants, and whether the founder's row holds the pinned key, are read once and kept until
// the ledger under them changes (the caller says so by passing a newer generation). Every call
// runs with the database mutex held, which guards what is kept here.
class AdministratorGrants
{
public:
    static constexpr int maxDepth = 5;

    explicit AdministratorGrants(LedgerDatabase& database);

    // Whether userId holds the right just before `before` (LedgerPosition::end() for now).
    // depth: grants already followed to reach this user.
    bool isAdministratorAt(
        const QString& userId, const LedgerPosition& before, quint64 generation, int depth = 0);
    // The users any grant or revocation names.
    QStringList grantedUsers(quint64 generation);

private:
    struct Grant
    {
        QString target;
        QString adminId;
        bool granted = false;
        LedgerPosition position;
    };
    // What one grant row's text says, kept with the text it was read from.
    struct ParsedGrant
    {
        QByteArray text;
        bool counts = false;
        QString transactionId;
        QString target;
        QString adminId;
        bool granted = false;
    };
    // What founderHoldsPinnedKey last found, and for which generation, settings and key.
    struct FounderCheck
    {
        bool decided = false;
        quint64 generation = 0;
        QString founderId;
        QString fingerprint;
        QByteArray keyText; // the founder row's public_key as stored
        bool holdsPinnedKey = false;
    };
    static ParsedGrant parseGrant(const QByteArray& text);
    void loadIfStale(quint64 generation);
    bool founderHoldsPinnedKey(const QString& founderId, quint64 generation);

    LedgerDatabase& m_database;
    QList<Grant> m_grants; // latest first
    QHash<QString, ParsedGrant> m_parsed; // by row id, the rows m_grants was last read from
    bool m_loaded = false;
    quint64 m_generation = 0;
    FounderCheck m_founderCheck;
};
