/*
 * Applies a long pseudo-random series of changes to a CommunityState and to a flat list searched
 * from the front, then compares the two after each step. Both sides are rendered per community as
 * user=notes strings, so a difference in content or in order fails the test. The list keeps no
 * index of its own, which makes it a simple measure for lookups by user.
 */
#include "community/communitystate.h"
#include "zirovatest.h"

#include <QRandomGenerator>

namespace {

struct Reference
{
    QString communityId;
    QString userId;
    QString notes;
};

} // namespace

class TestCommunityState : public QObject
{
    Q_OBJECT

private slots:
    // Entries are found by user while they are added, replaced, removed from any place and
    // whole communities deleted: the state agrees with a plain list of the same changes at
    // every step, order of arrival included.
    void entriesFollowEveryChange()
    {
        CommunityState state;
        QList<Reference> reference;
        // The fixed seed repeats the same sequence on each run, so a failing step can be
        // reproduced.
        QRandomGenerator random(20261215);
        const auto find = [&reference](const QString& communityId, const QString& userId) {
            for (qsizetype index = 0; index < reference.size(); ++index) {
                if (reference.at(index).communityId == communityId && reference.at(index).userId == userId) {
                    return index;
                }
            }
            // The cast matches the type of index, since both returns of the lambda must deduce the
            // same type.
            return qsizetype(-1);
        };
        for (int step = 0; step < 3000; ++step) {
            // Three communities and 40 users give only 120 pairs over 3000 steps, so replacements
            // and successful removals come up often.
            const QString communityId = QStringLiteral("community-%1").arg(random.bounded(3));
            const QString userId = QStringLiteral("user-%1").arg(random.bounded(40));
            const int action = random.bounded(10);
            // Of the ten values, 0 to 5 set an entry and 6 to 8 remove one. A 9 deletes the whole
            // community one time in ten, otherwise it edits an entry in place.
            if (action < 6) {
                CommunityMembership entry(communityId, userId, CommunityRole::Member, MembershipStatus::Approved);
                entry.notes = QString::number(step);
                state.setEntry(entry);
                const qsizetype known = find(communityId, userId);
                if (known >= 0) {
                    // A replaced entry keeps its original place in the order.
                    reference[known].notes = entry.notes;
                } else {
                    reference.append({ communityId, userId, entry.notes });
                }
            } else if (action < 9) {
                const qsizetype known = find(communityId, userId);
                QCOMPARE(state.removeEntry(communityId, userId), known >= 0);
                if (known >= 0) {
                    reference.removeAt(known);
                }
            } else if (random.bounded(10) == 0) {
                state.removeCommunity(communityId);
                reference.removeIf([&communityId](const Reference& entry) { return entry.communityId == communityId; });
            } else if (CommunityMembership* entry = state.entryOf(communityId, userId)) {
                // Writes through the returned pointer, so the edit must show up in memberships()
                // below.
                entry->notes += QLatin1Char('+');
                reference[find(communityId, userId)].notes += QLatin1Char('+');
            }
            // Checks all three communities, so a change that disturbs another community is caught
            // too.
            for (const QString& community : { QStringLiteral("community-0"), QStringLiteral("community-1"),
                     QStringLiteral("community-2") }) {
                QStringList expected;
                for (const Reference& entry : std::as_const(reference)) {
                    if (entry.communityId == community) {
                        expected.append(entry.userId + QLatin1Char('=') + entry.notes);
                    }
                }
                QStringList actual;
                for (const CommunityMembership& entry : state.memberships().value(community)) {
                    actual.append(entry.userId + QLatin1Char('=') + entry.notes);
                    const CommunityMembership* found = std::as_const(state).entryOf(community, entry.userId);
                    QVERIFY(found && found->userId == entry.userId && found->notes == entry.notes);
                }
                QCOMPARE(actual, expected);
            }
            // Generated users run from user-0 to user-39, so this lookup must find nothing.
            QVERIFY(!state.entryOf(communityId, QStringLiteral("nobody")));
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestCommunityState)
#include "tst_communitystate.moc"
