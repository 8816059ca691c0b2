// Who may do what, as every other subsystem asks it: rights come from the ledger alone.

#include "core/cryptomanager.h"
#include "identity/communityrolelookup.h"
#include "identity/permissionmanager.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QHash>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrent>

#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

const QString Appointed = QStringLiteral("a000000000000001");
const QString Revoked = QStringLiteral("a000000000000002");
const QString Moderator = QStringLiteral("b000000000000001");
const QString Member = QStringLiteral("b000000000000002");
const QString Verified = QStringLiteral("b000000000000003");
const QString Stranger = QStringLiteral("b000000000000004");
const QString FlagsOnly = QStringLiteral("b000000000000005");
const QString RowOnly = QStringLiteral("b000000000000006");
const QString CommunityId = QStringLiteral("community-1");
const QString PublicCommunityId = QStringLiteral("community-2");

QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

// Community standing as the community manager would answer it.
class FixedCommunities : public CommunityRoleLookup
{
public:
    QHash<QString, CommunityFacts> communities;
    QHash<QString, int> roles; // "<community>/<user>" -> role of an approved membership

    bool lookupCommunity(const QString& communityId, CommunityFacts* facts) const override
    {
        if (!communities.contains(communityId)) {
            return false;
        }
        if (facts) {
            *facts = communities.value(communityId);
        }
        return true;
    }
    bool lookupMembership(
        const QString& communityId, const QString& userId, bool* isMember, int* role) const override
    {
        const QString key = communityId + QLatin1Char('/') + userId;
        *isMember = roles.contains(key);
        *role = roles.value(key, MemberRole);
        return true;
    }
};

Transaction verification(const QString& target, int atMinute)
{
    return IdentityTestKit::trusted(ZirovaBlockchain::UserUpdate, founder(), target,
        QJsonObject { { QStringLiteral("action"), QStringLiteral("edit") },
            { QStringLiteral("adminId"), founder() }, { QStringLiteral("reason"), QStringLiteral("checked") },
            { QStringLiteral("updatedFields"), QJsonObject { { QStringLiteral("isVerified"), true } } } },
        atMinute);
}

} // namespace

class TestPermissionManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    ZirovaCrypto::CryptoManager m_crypto;
    BlockchainStorage* m_store = nullptr;
    FixedCommunities m_communities;
    std::unique_ptr<PermissionManager> m_permissions;

private Q_SLOTS:
    void initTestCase()
    {
        LedgerTestFixture::installFixtureFounder();
        m_ledgers = std::make_unique<LedgerTestFixture>();
        m_store = m_ledgers->createInitializedStore(QStringLiteral("permissions"), nullptr, &m_crypto);
        QVERIFY(m_store);
        QVERIFY(LedgerTestFixture::seedFixtureFounder(m_store));

        const QList<Transaction> history = {
            IdentityTestKit::trustedRegistration(
                Appointed, QStringLiteral("appointed"), QStringLiteral("alice"), 1),
            IdentityTestKit::trustedRegistration(
                Revoked, QStringLiteral("revoked"), QStringLiteral("bob"), 2),
            IdentityTestKit::trustedRegistration(
                Verified, QStringLiteral("verified"), QStringLiteral("carol"), 3),
            IdentityTestKit::trustedRegistration(
                FlagsOnly, QStringLiteral("flagsonly"), QStringLiteral("alice"), 4),
            IdentityTestKit::trustedGrant(founder(), founder(), Appointed, true, 10),
            IdentityTestKit::trustedGrant(founder(), founder(), Revoked, true, 11),
            IdentityTestKit::trustedGrant(founder(), founder(), Revoked, false, 12),
            verification(Verified, 13),
        };
        for (const Transaction& transaction : history) {
            QVERIFY(m_store->storeTransaction(transaction, BlockchainStorage::Trusted));
        }
        // A local copy of an account whose flags claim both rights, written back to the ledger
        // store the way a login does: no signed transaction stands behind the claims.
        GlobalIdentity claims = m_store->getIdentity(FlagsOnly);
        QVERIFY(!claims.userId.isEmpty());
        claims.isZirovaNetAdmin = true;
        claims.isVerified = true;
        QVERIFY(m_store->storeIdentity(claims));
        // A row that no registration stands behind, claiming the administrator right.
        GlobalIdentity rowOnly;
        rowOnly.userId = RowOnly;
        rowOnly.username = QStringLiteral("rowonly");
        rowOnly.publicKey = ZirovaTest::fixturePublicKey(QStringLiteral("bob")).toUtf8();
        rowOnly.isZirovaNetAdmin = true;
        QVERIFY(m_store->storeIdentity(rowOnly));

        m_communities.communities.insert(CommunityId, { Moderator, false });
        m_communities.communities.insert(PublicCommunityId, { Stranger, true });
        m_communities.roles.insert(
            CommunityId + QStringLiteral("/") + Member, CommunityRoleLookup::MemberRole);
        // An approved row in the Creator role for someone the community record does not name:
        // a moderating role like Moderator.
        m_communities.roles.insert(
            CommunityId + QStringLiteral("/") + Verified, CommunityRoleLookup::CreatorRole);

        m_permissions = std::make_unique<PermissionManager>();
        m_permissions->initialize(nullptr, m_store);
        m_permissions->setCommunityManager(&m_communities);
    }

    void cleanupTestCase()
    {
        m_permissions.reset();
        m_ledgers.reset();
    }

    void standingDecidesEveryCheck_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("administers");
        QTest::addColumn<bool>("moderates");
        QTest::addColumn<bool>("posts");
        QTest::addColumn<bool>("viewsProfiles");
        // level, admin panel, moderate community-1, post in community-1, view another profile
        QTest::newRow("founder") << founder() << 4 << true << true << true << true;
        QTest::newRow("appointed administrator") << Appointed << 4 << true << true << true << true;
        QTest::newRow("revoked administrator") << Revoked << 1 << false << false << false << false;
        QTest::newRow("community creator") << Moderator << 1 << false << true << true << false;
        QTest::newRow("member") << Member << 1 << false << false << true << false;
        QTest::newRow("verified member in the creator role of the membership row")
            << Verified << 2 << false << true << true << true;
        QTest::newRow("stranger") << Stranger << 1 << false << false << false << false;
        QTest::newRow("flags claim rights the ledger does not give")
            << FlagsOnly << 1 << false << false << false << false;
        QTest::newRow("unregistered row claiming the right")
            << RowOnly << 1 << false << false << false << false;
        QTest::newRow("nobody") << QString() << 1 << false << false << false << false;
    }

    void standingDecidesEveryCheck()
    {
        QFETCH(QString, userId);
        QFETCH(int, level);
        QFETCH(bool, administers);
        QFETCH(bool, moderates);
        QFETCH(bool, posts);
        QFETCH(bool, viewsProfiles);
        QSignalSpy denied(m_permissions.get(), &PermissionManager::permissionDenied);

        QCOMPARE(int(m_permissions->getPermissionLevel(userId)), level);
        QCOMPARE(m_permissions->isZirovaNetAdmin(userId), administers);
        QCOMPARE(m_permissions->canAccessAdminPanel(userId), administers);
        QCOMPARE(m_permissions->canManageUsers(userId), administers);
        QCOMPARE(m_permissions->canModerateCommunity(userId, CommunityId), moderates);
        QCOMPARE(m_permissions->canPostInCommunity(userId, CommunityId), posts);
        QCOMPARE(m_permissions->canViewCommunity(userId, CommunityId), posts);
        QCOMPARE(m_permissions->canViewProfile(userId, QStringLiteral("c0ffee0000000000")), viewsProfiles);
        QCOMPARE(m_permissions->canEditPage(userId, QStringLiteral("page"), QStringLiteral("someone else")),
            administers);
        // Anyone may view a community that allows it, and write pages of their own.
        QVERIFY(m_permissions->canViewCommunity(userId, PublicCommunityId));
        QVERIFY(m_permissions->canCreatePage(userId, QString()));

        // Each refusal above was explained once: three checks need an administrator, two a
        // member, one a moderator and one a verified member.
        const int refusals
            = (administers ? 0 : 3) + (posts ? 0 : 2) + (moderates ? 0 : 1) + (viewsProfiles ? 0 : 1);
        QCOMPARE(denied.size(), refusals);
        if (!administers) {
            QCOMPARE(denied.at(0).at(1).toString(), QStringLiteral("access_admin_panel"));
            QCOMPARE(denied.at(0).at(2).toString(), QStringLiteral("Requires ZirovaNet Admin privileges"));
        }
    }

    void emptyIdsAreRefusedWithoutExplanation()
    {
        QSignalSpy denied(m_permissions.get(), &PermissionManager::permissionDenied);
        QVERIFY(!m_permissions->canModerateCommunity(founder(), QString()));
        QVERIFY(!m_permissions->canViewCommunity(founder(), QString()));
        QVERIFY(!m_permissions->canEditPage(founder(), QString(), founder()));
        QVERIFY(!m_permissions->canEditProfile(founder(), QString()));
        QVERIFY(!m_permissions->canViewPage(founder(), QString(), QStringLiteral("public")));
        QVERIFY(m_permissions->canViewPage(Stranger, QStringLiteral("page"), QStringLiteral("private")));
        QCOMPARE(denied.size(), 0);
    }

    void ownThingsNeedNoRights()
    {
        QVERIFY(m_permissions->canEditPage(Stranger, QStringLiteral("page"), Stranger));
        QVERIFY(m_permissions->canDeletePage(Stranger, QStringLiteral("page"), Stranger));
        QVERIFY(m_permissions->canEditProfile(Stranger, Stranger));
        QVERIFY(!m_permissions->canEditProfile(Stranger, Member));
        QVERIFY(m_permissions->canJoinCommunity(Stranger, CommunityId));
        QVERIFY(!m_permissions->canJoinCommunity(Member, CommunityId));
    }

    void withoutCommunityAnswersOnlyAdministratorsPass()
    {
        PermissionManager permissions;
        permissions.initialize(nullptr, m_store);
        QVERIFY(!permissions.canPostInCommunity(Moderator, CommunityId));
        QVERIFY(permissions.canPostInCommunity(Appointed, CommunityId));
        QVERIFY(permissions.canJoinCommunity(Member, CommunityId));
    }

    void aWorkerThreadGetsTheSameAnswers()
    {
        // The reads are posted to the store's thread, so this thread must keep its events going.
        QFuture<QList<bool>> answers = QtConcurrent::run([this] {
            return QList<bool> { m_permissions->isZirovaNetAdmin(Appointed),
                m_permissions->isZirovaNetAdmin(Revoked), m_permissions->isVerifiedMember(Verified),
                m_permissions->isVerifiedMember(FlagsOnly) };
        });
        QTRY_VERIFY_WITH_TIMEOUT(answers.isFinished(), 10000);
        QCOMPARE(answers.result(), QList<bool>({ true, false, true, false }));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPermissionManager)
#include "tst_permissionmanager.moc"
