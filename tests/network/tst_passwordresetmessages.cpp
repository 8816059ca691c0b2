// What a node writes about the password-reset messages it receives: the administrator and the
// reason, under the names the console sends them with as well as the common ones.
#include "network/networkmanager.h"
#include "network/passwordresetmessages.h"
#include "zirovatest.h"

class TestPasswordResetMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void denialNamesTheAdministratorAndReason_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::newRow("as the console sends it")
            << QJsonObject { { "request_id", "R1" }, { "denying_admin", "founder" }, { "reason", "not yours" } };
        QTest::newRow("common names")
            << QJsonObject { { "request_id", "R1" }, { "admin_username", "founder" }, { "denial_reason", "not yours" } };
    }

    void denialNamesTheAdministratorAndReason()
    {
        QFETCH(QJsonObject, body);
        NetworkManager network;
        PasswordResetMessages messages(&network);
        PeerMessage message;
        message.type = QStringLiteral("password_reset_denial");
        message.body = body;
        message.peerKey = QStringLiteral("peer-1");
        QTest::ignoreMessage(QtDebugMsg, "[NetworkManager] [PASSWORD_RESET] Received password_reset_denial");
        QTest::ignoreMessage(
            QtDebugMsg, "[NetworkManager] [PASSWORD_RESET] Request ID: R1 Admin: founder Reason: not yours");
        messages.handlePasswordResetDenial(message);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPasswordResetMessages)
#include "tst_passwordresetmessages.moc"
