#pragma once

#include "ledger/transaction.h"

#include <QString>

namespace ZirovaBlockchain {

// What a transaction's signer signs, for the kinds whose text the ledger shares between its
// producers and its check.
//
// Most kinds sign "admin_tx|<type>|<sender>|<recipient>|<data>". That text names neither the
// time nor the id, so a signature seen once would fit the same data stored again under a new
// time (a new id): a ban replayed after its unban. The data therefore carries the
// transaction's own time as its "timestamp" member, and the ledger takes the transaction
// only when the two agree.
//
// Follows and favourites sign their marker with the whole transaction id in place of its
// first 16 characters. The id covers sender, recipient, time and data, while the data keeps
// its own "timestamp" in seconds as readers of these kinds expect it.
//
// A user's own profile update ("profile_update_<sender>_<status>") once named neither, so an
// old status could be stored again under a later time; it now ends in "_<id>" as well.
class TransactionSigning
{
public:
    // Every kind but registrations, user updates, follows and favourites.
    static bool signsAdministrativeText(TransactionType type);
    static bool isFollowKind(TransactionType type);

    // Writes the canonical text of the transaction's time into its data as "timestamp". Call
    // once the time is set and before the id is computed.
    static void bindTimeToData(Transaction& transaction);
    // Whether the data's "timestamp" is exactly the canonical text of the transaction's time.
    static bool isTimeBound(const Transaction& transaction);

    // "admin_tx|<type>|<sender>|<recipient>|<compact data>"
    static QString administrativeText(const Transaction& transaction);
    // The same, with the data's text made beforehand from this record.
    static QString administrativeText(const Transaction& transaction, const Transaction::DataText& dataText);
    // The kind's marker, the sender, "_" and the whole id; empty for other kinds.
    static QString followText(const Transaction& transaction);
    // "profile_update_<sender>_<status>_<id>", for a user update without an administrator's action.
    static QString profileUpdateText(const Transaction& transaction);
    // "USER_FOLLOW_", "USER_UNFOLLOW_", "USER_FAVORITE_" or "USER_UNFAVORITE_"; empty for other kinds.
    static QString markerPrefix(TransactionType type);
};

} // namespace ZirovaBlockchain
