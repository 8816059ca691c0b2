/*
 * Supplies only the constructor and destructor of the otherwise abstract interface.
 */
#include "ledgernetwork.h"

LedgerNetwork::LedgerNetwork(QObject* parent)
    : QObject(parent)
{ }

LedgerNetwork::~LedgerNetwork() = default;
