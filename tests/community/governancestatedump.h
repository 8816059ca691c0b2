#pragma once

#include "community/governancestate.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Everything a governance rebuild derives, as one comparable text: the tables with the places
// of their records, and what the history answers for each of the users, globally and in the
// community, at the places that matter (each proposal's and each ballot's, and the ledger's
// end).
namespace GovernanceStateDump {

QJsonObject of(const GovernanceState& state, const QStringList& users, const QString& community);
// A place as "block.index", or "pending:<id>".
QString placeText(const LedgerPosition& position);

} // namespace GovernanceStateDump
