#include "network/userinfomessage.h"
#include "zirovatest.h"

#include <QJsonArray>

class TestUserInfoMessage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsMembersLeniently()
    {
        const QJsonObject message { { "type", "user_info" }, { "userId", "0123456789abcdef" },
            { "deviceId", 7 }, { "port", 65536 + 54321 },
            { "overlayAddresses", QJsonArray { "", "200::1", 5, "200::1", "200::2" } },
            { "logUploadOffer", "yes" }, { "relayEnabled", true } };
        UserInfoMessage info;
        QString error;
        QVERIFY(UserInfoMessage::parse(message, info, error));
        QCOMPARE(info.userId, QString("0123456789abcdef"));
        QVERIFY(info.deviceId.isEmpty());
        QCOMPARE(info.port, quint16(54321));
        QCOMPARE(info.overlayAddresses, QStringList({ "200::1", "200::2" }));
        // Present but not a boolean: counts as an offer withdrawn, unlike an absent member.
        QCOMPARE(info.logUploadOffer, std::optional<bool>(false));
        QVERIFY(info.relayEnabled);
        QVERIFY(!info.overlayEnabled);
        QVERIFY(info.sessionProof.isEmpty());
    }

    void absentOfferStaysAbsent()
    {
        UserInfoMessage info;
        QString error;
        QVERIFY(UserInfoMessage::parse(QJsonObject { { "userId", "u" } }, info, error));
        QVERIFY(!info.logUploadOffer.has_value());
    }

    void refusals_data()
    {
        QTest::addColumn<QJsonObject>("message");
        const QString tooLong(UserInfoMessage::MaximumNameLength + 1, 'x');
        QJsonArray manyAddresses;
        for (int index = 0; index <= UserInfoMessage::MaximumOverlayAddresses; ++index) {
            manyAddresses.append(QString("200::%1").arg(index));
        }
        QTest::newRow("no user id") << QJsonObject { { "username", "someone" } };
        QTest::newRow("user id not text") << QJsonObject { { "userId", 12345 } };
        QTest::newRow("user id too long")
            << QJsonObject { { "userId", QString(UserInfoMessage::MaximumIdLength + 1, 'a') } };
        QTest::newRow("user name too long") << QJsonObject { { "userId", "u" }, { "username", tooLong } };
        QTest::newRow("too many overlay addresses")
            << QJsonObject { { "userId", "u" }, { "overlayAddresses", manyAddresses } };
        QTest::newRow("overlay address too long")
            << QJsonObject { { "userId", "u" }, { "overlayAddresses", QJsonArray { tooLong } } };
    }
    void refusals()
    {
        QFETCH(QJsonObject, message);
        UserInfoMessage info;
        info.userId = "kept";
        QString error;
        QVERIFY(!UserInfoMessage::parse(message, info, error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(info.userId, QString("kept"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUserInfoMessage)
#include "tst_userinfomessage.moc"
