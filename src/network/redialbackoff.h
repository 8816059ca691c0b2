#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

// When the next dial to a peer may go, for peers whose links end as soon as they are
// introduced: this node refused the peer (it claims a computer that is connected and verified on
// another link), the peer closed a link this node dialled without introducing itself, or a fresh
// session dialled for a proof proved nothing more. Without a pause such a peer is dialled at
// every prompt of the mesh, LAN discovery, peer lists and remembered peers, and refused again,
// many times a minute.
//
// Each such link makes the next dial to the peer wait twice as long as the one before, from
// FirstDelayMs up to MaximumDelayMs; a link the peer closed without a word starts at no wait. The
// wait ends early when what the verdict rested on changes: the ledger's key for the account whose
// proof was judged, or another link of the peer, which was in use and closed. A peer whose wait
// has been over for ForgetAfterMs starts afresh.
//
// A peer is named as the dialers name it: a peer key ("userId::deviceId") or a bare user id,
// which stands for every computer of that user (PeerDialer::isSameTarget). Bounded in count:
// a full book makes room by dropping the entry whose wait ends first.
class RedialBackoff
{
public:
    static constexpr qint64 FirstDelayMs = 5000;
    static constexpr qint64 MaximumDelayMs = 5 * 60 * 1000;
    static constexpr qint64 ForgetAfterMs = MaximumDelayMs;
    static constexpr int MaximumPeers = 1024;

    using TimeSource = std::function<qint64()>;

    // The clock gives milliseconds; tests pass their own.
    explicit RedialBackoff(TimeSource clock = {});
    void setClock(TimeSource clock) { m_clock = std::move(clock); }
    qint64 now() const;

    // How sure this node is that the link was refused.
    enum class Evidence {
        // This node refused it.
        Known,
        // The peer closed it without a word, which a refusal looks like but so do a peer that
        // went away or dropped a second link at that moment: the first such link costs no wait.
        Inferred,
    };

    // A link to peer ended at once. account names whose session proof the verdict judged and
    // ledgerKey the key the ledger held for it then (empty when none). Returns how long the next
    // dial to the peer waits.
    qint64 holdBack(const QString& peer, const QString& account, const QString& ledgerKey,
        Evidence evidence = Evidence::Known);
    // How long a dial to target must still wait; 0 when it may go now.
    qint64 remainingWaitMs(const QString& target) const;
    // A link of the peer that was in use closed: the peer may be dialled at once.
    void forgetPeer(const QString& peer);
    // The ledger holds ledgerKey for account now: the waits of verdicts judged under another
    // key end.
    void ledgerKeyChanged(const QString& account, const QString& ledgerKey);
    void clear() { m_entries.clear(); }
    int size() const { return int(m_entries.size()); }

private:
    struct Entry
    {
        QString account;
        QByteArray ledgerKeyHash;
        qint64 delayMs = 0;
        qint64 waitEndsAt = 0;
    };

    static QByteArray hashOf(const QString& ledgerKey);
    void makeRoom(qint64 current);

    TimeSource m_clock;
    QHash<QString, Entry> m_entries;
};
