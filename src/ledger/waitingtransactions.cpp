/*
 * Keeps each entry in a map under a rising arrival number, so the map's beginning is always the
 * earliest arrival, with an index by id and per-peer totals beside it. add enters a transaction in
 * these tables, then evicts within the peer's share and after that in the whole room. takeSignedBy
 * and expire remove entries too, and every removal goes through drop, which keeps tables and
 * totals in step.
 */
#include "ledger/waitingtransactions.h"

#include "core/digitalsignature.h"

#include <QDebug>
#include <QJsonDocument>

using ZirovaBlockchain::Transaction;

namespace {

// What the allocator and Qt keep beside each block of text: the allocator's chunk header and
// the array's own header.
constexpr qsizetype BlockOverheadBytes = 2 * qsizetype(sizeof(void*)) + qsizetype(sizeof(QArrayData));
// An entry's places in the tables: a tree node (three links and a colour) and a slot of the
// id index (its key, its value and the index's bookkeeping).
constexpr qsizetype TablePlaceBytes = 4 * qsizetype(sizeof(void*)) + qsizetype(sizeof(QString)) + 16;

qsizetype blockBytes(qsizetype capacityBytes)
{
    return capacityBytes > 0 ? capacityBytes + BlockOverheadBytes : 0;
}

qsizetype stringBytes(const QString& text)
{
    return blockBytes(text.capacity() * qsizetype(sizeof(QChar)));
}

QString squeezed(QString text)
{
    // Works on its own copy. Spare capacity would stay held, and be counted by heldBytes, for as
    // long as the entry waits.
    text.squeeze();
    return text;
}

} // namespace

qsizetype WaitingTransactions::heldBytes(const Entry& entry)
{
    // Counts capacity rather than length, and a string shared with another holder counts in full.
    return qsizetype(sizeof(Entries::value_type)) + TablePlaceBytes + blockBytes(entry.text.capacity())
        + stringBytes(entry.id) + stringBytes(entry.fromUserId) + stringBytes(entry.signerKeyId)
        + stringBytes(entry.fromPeer);
}

QStringList WaitingTransactions::add(
    const Transaction& transaction, int origin, const QString& fromPeer, qint64 nowMs)
{
    const auto known = m_arrivalById.constFind(transaction.transactionId);
    if (known != m_arrivalById.constEnd()) {
        // The earlier copy leaves before the new one is counted. Its id is not reported as
        // dropped, since the same id is waiting again.
        drop(m_entries.find(known.value()));
    }
    Entry entry;
    entry.id = squeezed(transaction.transactionId);
    entry.text = transaction.toCompactJson();
    entry.text.squeeze();
    entry.fromUserId = squeezed(transaction.fromUserId);
    entry.signerKeyId = squeezed(ZirovaCrypto::DigitalSignature::fromJson(
        QJsonDocument::fromJson(transaction.signature.toUtf8()).object())
                                     .publicKeyId);
    entry.fromPeer = fromPeer;
    entry.origin = origin;
    entry.waitingSinceMs = nowMs;
    // Measured once, when all strings are in place; drop later subtracts this same number, so the
    // totals return exactly to where they were.
    entry.bytes = heldBytes(entry);

    m_bytes += entry.bytes;
    if (!fromPeer.isEmpty()) {
        Share& share = m_shares[fromPeer];
        ++share.count;
        share.bytes += entry.bytes;
    }
    const quint64 arrival = m_nextArrival++;
    m_arrivalById.insert(entry.id, arrival);
    // The entry is moved from here, so its id and bytes had to be read before this.
    m_entries.emplace(arrival, std::move(entry));

    QStringList dropped;
    // The peer's own oldest make room for its newest.
    for (auto oldest = m_entries.begin(); oldest != m_entries.end() && overShare(fromPeer);) {
        if (oldest->second.fromPeer == fromPeer) {
            dropped.append(oldest->second.id);
            oldest = drop(oldest);
        } else {
            ++oldest;
        }
    }
    // This bound covers this node's own entries as well, which have no peer share.
    while (int(m_entries.size()) > Capacity || m_bytes > CapacityBytes) {
        dropped.append(m_entries.begin()->second.id);
        drop(m_entries.begin());
    }
    return dropped;
}

bool WaitingTransactions::overShare(const QString& peer) const
{
    if (peer.isEmpty()) {
        return false;
    }
    const Share share = m_shares.value(peer);
    return share.count > PeerCapacity || share.bytes > PeerBytes;
}

QList<WaitingTransactions::Taken> WaitingTransactions::takeSignedBy(const QString& signerId)
{
    QList<Taken> taken;
    // An empty id would match entries whose sender or key id is empty.
    if (signerId.isEmpty()) {
        return taken;
    }
    for (auto entry = m_entries.begin(); entry != m_entries.end();) {
        const Entry& waiting = entry->second;
        if (waiting.fromUserId != signerId && waiting.signerKeyId != signerId) {
            ++entry;
            continue;
        }
        bool ok = false;
        Transaction transaction = Transaction::fromJson(QJsonDocument::fromJson(waiting.text).object(), &ok);
        if (ok && transaction.transactionId == waiting.id) {
            taken.append(Taken { std::move(transaction), waiting.origin, waiting.fromPeer });
        } else {
            // The text is this room's own writing: it reads back unless memory went bad.
            qWarning() << "[BlockchainStorage] A waiting transaction did not read back; dropping" << waiting.id;
        }
        // waiting refers into this entry, so the drop follows its last use; an entry that did not
        // read back goes too.
        entry = drop(entry);
    }
    return taken;
}

qsizetype WaitingTransactions::expire(qint64 nowMs, qint64 lifetimeMs)
{
    // Oldest first: a transaction that came again waits anew at the end.
    qsizetype expiredBytes = 0;
    // Stops at the first entry still within its time, relying on waiting times that rise with
    // arrival. With a lifetime of 1000, one waiting since 500 goes at 1500.
    while (!m_entries.empty() && nowMs - m_entries.begin()->second.waitingSinceMs >= lifetimeMs) {
        expiredBytes += m_entries.begin()->second.bytes;
        drop(m_entries.begin());
    }
    return expiredBytes;
}

WaitingTransactions::Entries::iterator WaitingTransactions::drop(Entries::iterator entry)
{
    const Entry& waiting = entry->second;
    m_bytes -= waiting.bytes;
    // This node's own entries find no share here, as add makes none for an empty peer.
    if (const auto share = m_shares.find(waiting.fromPeer); share != m_shares.end()) {
        share->bytes -= waiting.bytes;
        if (--share->count <= 0) {
            m_shares.erase(share);
        }
    }
    m_arrivalById.remove(waiting.id);
    // waiting ends with this erase; the iterator returned lets the loops in add and takeSignedBy
    // carry on.
    return m_entries.erase(entry);
}
