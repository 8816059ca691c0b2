/*
 * Checks how a Yggdrasil configuration is corrected, first on text in memory and then on files on
 * disk. The text tests set the port override and admin endpoint on a YggdrasilConfigFile, pass it
 * a string that it edits in place, and parse the result again as JSON. The file tests hand a path
 * to a YggdrasilOverlayService through applyConfiguration(), then look at its state, its messages
 * and the bytes left behind. Settings have to be applied before start() or a check is called,
 * since those calls work from them.
 */
#include "overlay/yggdrasilconfigfile.h"
#include "overlay/yggdrasiloverlayservice.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

// Text that is not valid JSON gives an empty object here, so a broken result shows up as missing
// keys in the comparisons that follow.
QJsonObject parsed(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

// Reads the exact key "Listen" and only an array under it: a plain string there gives an empty
// list. A comparison with this list therefore also demands the array form.
QStringList listenOf(const QString& text)
{
    QStringList list;
    for (const QJsonValue& value : parsed(text).value("Listen").toArray()) {
        list.append(value.toString());
    }
    return list;
}

// Not JSON: a comment line, bare keys, both ":" and "=" as separators, missing commas and an
// upper-case TRUE. It names no Listen, IfName or multicast entry, so those values in a converted
// result come from the rules.
const char LegacyConfig[] = "# An older configuration\n"
                            "{\n"
                            "  AdminListen: tcp://localhost:9001\n"
                            "  PrivateKey: \"abcdef0123\"\n"
                            "  Peers: [\n"
                            "    \"tcp://1.2.3.4:5000\",\n"
                            "    \"tls://5.6.7.8:443\"\n"
                            "  ]\n"
                            "  IfMTU = 1280\n"
                            "  NodeInfoPrivacy: TRUE\n"
                            "}\n";

} // namespace

// The rules for Yggdrasil's configuration file, as file-in, file-out tables.
class TestYggdrasilConfigFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Port 0 stands for no override. "rewritten" is the expected return value, and "lowerKeyGone"
    // marks the row whose input spells the key "listen".
    void defaultListenerRule_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("rewritten");
        QTest::addColumn<bool>("lowerKeyGone");

        // Puts a PrivateKey beside the listeners so that the test can see that correcting one key
        // leaves the others alone.
        const auto listen = [](const QJsonValue& value, const char* key = "Listen") {
            return json(QJsonObject { { QLatin1String(key), value }, { "PrivateKey", "k" } });
        };
        QTest::newRow("empty list gets the port") << 45000 << listen(QJsonArray()) << QStringList { "tcp://0.0.0.0:45000" }
                                                  << true << false;
        // The wildcard entry on the override port counts as a default, so it goes once another TCP
        // listener is present; the override is not added again.
        QTest::newRow("own listener replaces defaults")
            << 45000 << listen(QJsonArray { "tcp://0.0.0.0:45000", "tcp://1.2.3.4:5000" })
            << QStringList { "tcp://1.2.3.4:5000" } << true << false;
        // Only TCP entries satisfy the rule: the TLS listener stays, and the default is appended
        // after it.
        QTest::newRow("tls is no tcp listener") << 45000 << listen(QJsonArray { "tls://0.0.0.0:0" })
                                                << QStringList { "tls://0.0.0.0:0", "tcp://0.0.0.0:45000" } << true << false;
        // Three corrections in one row: the key becomes "Listen", the single string becomes an
        // array, and port 0 becomes 45000.
        QTest::newRow("lower-case key with port 0")
            << 45000 << listen("tcp://0.0.0.0:0", "listen") << QStringList { "tcp://0.0.0.0:45000" } << true << true;
        QTest::newRow("no override: concrete listener drops port 0")
            << 0 << listen(QJsonArray { "tcp://0.0.0.0:0", "tcp://[::]:7000" }) << QStringList { "tcp://[::]:7000" }
            << true << false;
        // The one row where nothing changes: port 0 is acceptable while no override is set and no
        // other listener exists.
        QTest::newRow("no override: default alone stays") << 0 << listen(QJsonArray { "tcp://0.0.0.0:0" })
                                                          << QStringList { "tcp://0.0.0.0:0" } << false << false;
        QTest::newRow("duplicates go") << 0 << listen(QJsonArray { "tcp://[::]:7000", "tcp://[::]:7000" })
                                       << QStringList { "tcp://[::]:7000" } << true << false;
    }

    void defaultListenerRule()
    {
        QFETCH(int, port);
        QFETCH(QString, input);
        QFETCH(QStringList, expected);
        QFETCH(bool, rewritten);
        QFETCH(bool, lowerKeyGone);
        YggdrasilConfigFile rules;
        rules.listenerPortOverride = port;
        QString text = input;
        QCOMPARE(rules.ensureDefaultListenerEndpoint(text), rewritten);
        // The return value has to match what happened to the text: false means it is still
        // identical, character for character.
        QCOMPARE(text == input, !rewritten);
        QCOMPARE(listenOf(text), expected);
        QCOMPARE(parsed(text).contains("listen"), !lowerKeyGone && parsed(input).contains("listen"));
        QCOMPARE(parsed(text).value("PrivateKey").toString(), QStringLiteral("k"));
    }

    void legacyFormIsConverted()
    {
        YggdrasilConfigFile rules;
        rules.adminEndpoint = QStringLiteral("unix:///run/x.sock");
        QString text = QString::fromLatin1(LegacyConfig);
        QVERIFY(rules.correctExisting(text));
        const QJsonObject object = parsed(text);
        QCOMPARE(object.value("PrivateKey").toString(), QStringLiteral("abcdef0123"));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(object.value("Peers").toArray(), (QJsonArray { "tcp://1.2.3.4:5000", "tls://5.6.7.8:443" }));
        // The old file names no listener and no override is set, so the default appears with port
        // 0.
        QCOMPARE(listenOf(text), QStringList { "tcp://0.0.0.0:0" });
        QCOMPARE(object.value("IfName").toString(), QStringLiteral("Yggdrasil"));
        QCOMPARE(object.value("IfMTU").toInt(), 1280);
        // With false as the fallback, a value left as the string "TRUE" would fail; it has to have
        // become a real boolean.
        QCOMPARE(object.value("NodeInfoPrivacy").toBool(false), true);
        // A missing key is undefined rather than null in Qt, so this also proves that the key was
        // written.
        QVERIFY(object.value("MulticastInterfaces").isNull());
        QVERIFY(object.value("InterfacePeers").isObject());
        // The admin endpoint of this run wins over the one the old file named.
        QCOMPARE(object.value("AdminListen").toString(), QStringLiteral("unix:///run/x.sock"));
    }

    // Without a PrivateKey line the conversion returns false, and the caller's string must come
    // back unchanged.
    void legacyFormWithoutKeyIsRefused()
    {
        YggdrasilConfigFile rules;
        const QString input = QStringLiteral("AdminListen: tcp://localhost:9001\nIfMTU: 0\n");
        QString text = input;
        QVERIFY(!rules.normalizeConfigContents(text));
        QCOMPARE(text, input);
    }

    void multicastAndAdminEndpointAreCorrected()
    {
        YggdrasilConfigFile rules;
        rules.adminEndpoint = QStringLiteral("tcp://127.0.0.1:8050");
        QString text = json({ { "multicastinterfaces", QJsonArray { "eth0" } }, { "AdminListen", "TCP://127.0.0.1:8050" } });
        QVERIFY(rules.ensureMulticastDisabled(text));
        QVERIFY(!parsed(text).contains("multicastinterfaces"));
        QVERIFY(parsed(text).value("MulticastInterfaces").isNull());
        // A second pass finds nothing left to do and returns false, so the correction settles
        // after one run.
        QVERIFY(!rules.ensureMulticastDisabled(text));
        const QString before = text;
        rules.repairAdminListenFormatting(text);
        QCOMPARE(text, before); // equal but for letter case: left alone
        rules.adminEndpoint = QStringLiteral("unix:///run/y.sock");
        rules.repairAdminListenFormatting(text);
        QCOMPARE(parsed(text).value("AdminListen").toString(), rules.adminEndpoint);
    }

    // The path holds a quote and a backslash. Unescaped, they would break the JSON, and the parsed
    // object would come back empty.
    void placeholderEscapesTheEndpointAndHasNoKey()
    {
        YggdrasilConfigFile rules;
        rules.adminEndpoint = QStringLiteral("unix:///tmp/a\"b\\c.sock");
        rules.listenerPortOverride = 50000;
        const QString text = rules.placeholderContents();
        QCOMPARE(text.count(QLatin1Char('\n')), 8);
        const QJsonObject object = parsed(text);
        // In the placeholder AdminListen is an array, while the corrected files in the other tests
        // hold it as a string.
        QCOMPARE(object.value("AdminListen").toArray(), QJsonArray { rules.adminEndpoint });
        QCOMPARE(object.value("Listen").toArray(), QJsonArray { "tcp://0.0.0.0:50000" });
        QVERIFY(YggdrasilConfigFile::isPlaceholder(text));
        QVERIFY(!YggdrasilConfigFile::hasPrivateKey(text));
    }

    // Blanks are trimmed outside the quotes and again inside them. The quotes at the two ends need
    // not match: "abc' gives abc. A lone quote gives an empty string.
    void stripQuotes_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("double") << "  \" a b \" " << "a b";
        QTest::newRow("leading only") << "\"abc" << "abc";
        QTest::newRow("lone quote") << "'" << "";
        QTest::newRow("mixed stays") << "\"abc'" << "abc";
    }

    void stripQuotes()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(YggdrasilConfigFile::stripQuotes(input), expected);
    }

    // An existing file the provider cannot use gives a clear error and stays byte for byte.
    void unusableFilesStayUntouched_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("message");
        QTest::newRow("foreign text") << QByteArray("just some words\n") << "Unable to normalize";
        QTest::newRow("no private key") << QByteArray("{\"AdminListen\": \"x\"}") << "has no PrivateKey";
    }

    void unusableFilesStayUntouched()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, message);
        QTemporaryDir directory;
        const QString path = directory.filePath("yggdrasil.conf");
        QVERIFY(ZirovaTest::writeFileBytes(path, contents));
        YggdrasilOverlayService provider;
        provider.applyConfiguration({ { "configPath", path }, { "binaryPath", "/bin/true" } });
        // Attached before start(), because the refusal is reported during that call. Argument 1 of
        // the signal is the message.
        QSignalSpy states(&provider, &OverlayService::stateChanged);
        QVERIFY(!provider.start());
        QCOMPARE(provider.state(), OverlayService::Error);
        QVERIFY2(states.last().at(1).toString().contains(message), qPrintable(states.last().at(1).toString()));
        QVERIFY(states.last().at(1).toString().contains(path));
        QCOMPARE(ZirovaTest::readFileBytes(path), contents);
    }

    void unreadableFileGivesAClearError()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath("yggdrasil.conf");
        QVERIFY(ZirovaTest::writeFileBytes(path, "{}"));
        // Clears every permission bit. The folder can still be removed afterwards, since deleting
        // a file depends on the folder's permissions.
        QFile::setPermissions(path, QFileDevice::Permissions());
        QFile probe(path);
        if (probe.open(QIODevice::ReadOnly)) {
            QSKIP("this user reads files whatever their mode (root)");
        }
        YggdrasilOverlayService provider;
        provider.applyConfiguration({ { "configPath", path }, { "binaryPath", "/bin/true" } });
        QVERIFY(!provider.start());
        QCOMPARE(provider.state(), OverlayService::Error);
    }

    void correctedFileIsRewrittenPrivately()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath("yggdrasil.conf");
        QVERIFY(ZirovaTest::writeFileBytes(path, QByteArray(LegacyConfig)));
        YggdrasilOverlayService provider;
        provider.applyConfiguration({ { "configPath", path }, { "listenerPort", 45001 } });
        QVERIFY(provider.checkExistingConfig());
        const QString text = QString::fromUtf8(ZirovaTest::readFileBytes(path));
        QCOMPARE(listenOf(text), QStringList { "tcp://0.0.0.0:45001" });
        QCOMPARE(parsed(text).value("AdminListen").toString(), provider.adminEndpoint());
        // Masks out the owner's bits, so the comparison fails if group or others may read the
        // file, which holds the private key.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        // A file that already holds everything is not written again.
        const QDateTime written = QFileInfo(path).lastModified();
        QVERIFY(provider.checkExistingConfig());
        QCOMPARE(ZirovaTest::readFileBytes(path), text.toUtf8());
        // Equal bytes could also come from writing the same text again; the modification time
        // tells the two apart.
        QCOMPARE(QFileInfo(path).lastModified(), written);
    }

    // One provider takes all the calls, so a refused value has to leave the earlier one standing.
    // An interval of 200 comes out as 1000, and the text "15000" does not replace it. Port 70000
    // lies above 65535 and "45001" is text, so 45000 stays. Empty peer entries are dropped.
    void configurationKeysKeepTheirValueWhenMistyped()
    {
        YggdrasilOverlayService provider;
        provider.applyConfiguration({ { "pollIntervalMs", 200 }, { "listenerPort", 45000 } });
        QCOMPARE(provider.pollIntervalMs(), 1000);
        provider.applyConfiguration({ { "pollIntervalMs", "15000" }, { "listenerPort", 70000 } });
        QCOMPARE(provider.pollIntervalMs(), 1000);
        QCOMPARE(provider.listenerPortOverride(), 45000);
        provider.applyConfiguration({ { "listenerPort", "45001" }, { "binaryPath", 42 } });
        QCOMPARE(provider.listenerPortOverride(), 45000);
        QVERIFY(provider.binaryPath() != QStringLiteral("42"));
        provider.applyConfiguration({ { "bootstrapPeers", QJsonArray { "tcp://10.0.0.1:7743", "" } } });
        QCOMPARE(provider.bootstrapPeers(), QStringList { "tcp://10.0.0.1:7743" });
    }

    void adminSocketLivesInAPrivateFolder()
    {
        YggdrasilOverlayService provider;
        QVERIFY(provider.adminEndpoint().startsWith("unix://"));
        QVERIFY(provider.ensureAdminEndpointAvailable());
        const QString folder = QFileInfo(QUrl(provider.adminEndpoint()).path()).absolutePath();
        // None of the six group and other bits may be set: mode 0700 passes, while 0750 would
        // leave ReadGroup and ExeGroup in the result.
        QCOMPARE(QFile::permissions(folder)
                & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                    | QFileDevice::WriteOther | QFileDevice::ExeOther),
            QFileDevice::Permissions());
    }

    void busyTcpAdminPortMovesToAFreeOne()
    {
        QTcpServer taken;
        // Port 0 lets the system pick a free port, which this server then holds, so the configured
        // endpoint is certainly taken.
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        YggdrasilOverlayService provider;
        const QString configured = QStringLiteral("tcp://127.0.0.1:%1").arg(taken.serverPort());
        provider.applyConfiguration({ { "adminEndpoint", configured } });
        QVERIFY(provider.ensureAdminEndpointAvailable());
        QVERIFY(provider.adminEndpoint().startsWith("tcp://127.0.0.1:"));
        QVERIFY(provider.adminEndpoint() != configured);
        taken.close();
        // The provider now holds the replacement endpoint, so the configured one has to be applied
        // again. With its port free, the check leaves it as it is.
        provider.applyConfiguration({ { "adminEndpoint", configured } });
        QVERIFY(provider.ensureAdminEndpointAvailable());
        QCOMPARE(provider.adminEndpoint(), configured);
    }
};

// The class with Q_OBJECT is defined in this source file, so moc's output is included after it;
// without that include its meta-object code would be missing when linking.
ZIROVA_TEST_GUILESS_MAIN(TestYggdrasilConfigFile)
#include "tst_yggdrasilconfigfile.moc"
