// The computer whose key was replaced elsewhere is told: carol is signed in on a second node
// with her key when a password reset on her own node gives her account a new one, which stays
// on her own node. The second node says so, once and in plain words (it can read but not sign,
// and what she can do), also where something asks to be signed. And the computer whose reset
// lapsed before a block took the new key is told that, and how to get a new token.

#include "accounttestmachine.h"
#include "core/clock.h"
#include "identity/passwordresetadministration.h"
#include "identity/signingkeystatus.h"
#include "identitytestnode.h"
#include "ledger/blockchainstorage.h"
#include "resetnodes.h"
#include "zirovatest.h"

#include <QSignalSpy>

namespace {

const QString& Carol = ResetNodes::Carol;
const QString NewPassword = QStringLiteral("harbour-lights-77");
constexpr int Network = 30000;

} // namespace

class TestReplacedKeyNotice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { AccountTestMachine::prepareProcess(); }

    void theOtherComputerIsToldItCanReadButNotSign()
    {
        ResetNodes nodes;
        QVERIFY(nodes.start());
        // carol's second computer: signed in with the key she registered.
        ResetNodes::Node& second = nodes.peer();
        QVERIFY(second.identity->signIn(Carol, QStringLiteral("carol")));
        FixtureKeyIdentityManager& there = second.identity->manager();
        SigningKeyStatus status;
        QSignalSpy changed(&status, &SigningKeyStatus::replacedKeyNoticeChanged);
        status.attach(&there, second.store());
        QVERIFY(status.replacedKeyNotice().isEmpty());
        QVERIFY(there.signingUnavailableReason().isEmpty());

        // Her reset on her own node gives the account a new key ("erin").
        PasswordResetAdministration administration(&nodes.admin().identity->manager(), nodes.admin().store());
        const PasswordResetAdministration::Outcome issued = administration.issueToken(QStringLiteral("carol"));
        QVERIFY2(issued.ok, qPrintable(issued.error));
        for (const QJsonObject& message : issued.messages) {
            nodes.admin().network->manager().broadcastMessage(message);
        }
        const QString hash = issued.tokenHash;
        QTRY_VERIFY_WITH_TIMEOUT(!nodes.user().store()->getPasswordResetToken(hash).approval.isEmpty(), Network);
        FixtureKeyIdentityManager& own = nodes.user().identity->manager();
        own.registrationKeys = { QStringLiteral("erin") };
        QVERIFY2(own.resetUserPassword(QStringLiteral("carol"), NewPassword, issued.token),
            qPrintable(own.lastPasswordResetError()));

        // The second node is told as soon as its ledger holds the new key, once.
        QTRY_VERIFY_WITH_TIMEOUT(!status.replacedKeyNotice().isEmpty(), Network);
        const QString notice = status.replacedKeyNotice();
        QVERIFY2(notice.contains(QLatin1String("was replaced on another computer on ")), qPrintable(notice));
        QVERIFY2(notice.contains(QLatin1String("can read")) && notice.contains(QLatin1String("cannot sign")),
            qPrintable(notice));
        QVERIFY2(notice.contains(QLatin1String("Forgot Password here")), qPrintable(notice));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toString(), notice);
        // What asks for a signature there hears the same, not that a password failed.
        QCOMPARE(there.signingUnavailableReason(), notice);
    }

    void theComputerWhoseResetLapsedIsToldWhy()
    {
        ResetNodes nodes;
        QVERIFY(nodes.start());
        PasswordResetAdministration administration(&nodes.admin().identity->manager(), nodes.admin().store());
        const PasswordResetAdministration::Outcome issued = administration.issueToken(QStringLiteral("carol"));
        QVERIFY2(issued.ok, qPrintable(issued.error));
        for (const QJsonObject& message : issued.messages) {
            nodes.admin().network->manager().broadcastMessage(message);
        }
        BlockchainStorage* store = nodes.user().store();
        QTRY_VERIFY_WITH_TIMEOUT(!store->getPasswordResetToken(issued.tokenHash).approval.isEmpty(), Network);
        FixtureKeyIdentityManager& own = nodes.user().identity->manager();
        own.registrationKeys = { QStringLiteral("erin") };
        QVERIFY2(own.resetUserPassword(QStringLiteral("carol"), NewPassword, issued.token),
            qPrintable(own.lastPasswordResetError()));
        QVERIFY(own.authenticateUser(QStringLiteral("carol"), NewPassword));
        SigningKeyStatus status;
        status.attach(&own, store);
        // Pooled, not yet in a block: her new key signs here meanwhile.
        QVERIFY(status.replacedKeyNotice().isEmpty());

        // No block takes it before its token expires: it leaves the pool, the account's row goes
        // back to the key the blocks bind, and her window says what happened and what to do.
        Clock::system().setOffsetSeconds(3 * 86400);
        store->processPendingTransactions();
        QTRY_VERIFY_WITH_TIMEOUT(!status.replacedKeyNotice().isEmpty(), Network);
        Clock::system().setOffsetSeconds(0);
        const QString notice = status.replacedKeyNotice();
        QVERIFY2(notice.contains(QLatin1String("on this computer did not take effect")), qPrintable(notice));
        QVERIFY2(notice.contains(QLatin1String("ask a network administrator for a new reset token")), qPrintable(notice));
        QVERIFY2(!notice.contains(QLatin1String("replaced on another computer")), qPrintable(notice));
        QCOMPARE(own.signingUnavailableReason(), notice);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestReplacedKeyNotice)
#include "tst_replacedkeynotice.moc"
