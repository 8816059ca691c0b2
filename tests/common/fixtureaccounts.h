#pragma once

#include <QString>

namespace ZirovaTest {

// The user id a fixture account ("alice", "bob", "carol", "founder_test") has in tests: 16 lowercase hex
// digits derived from its name, the same in every process.
QString fixtureUserId(const QString& name);
// The fixture name of such a user id (lab accounts included, see LabAccounts); empty for any other id.
QString fixtureNameOf(const QString& userId);
// The public key (PEM) the ledger would hold for a fixture account's user id; empty otherwise.
// Stands in for the ledger where a test runs nodes without one.
QString fixtureAccountPublicKey(const QString& userId);

} // namespace ZirovaTest
