/*
 * Checks the text codes that stand for a shared page: the prefix "ZN-PAGE:" followed by a JSON
 * object in URL-safe base64. One group of tests generates codes and reads them back, plain or
 * wrapped in links and blanks. The other builds its JSON by hand through codeOf(), which allows
 * payloads that a generator would not produce. The table-driven tests come in pairs, where the
 * _data function fills the rows that its partner fetches by column name.
 */
#include "content/pagesharehelper.h"

#include "zirovatest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// The default options give the unpadded URL alphabet that generated codes use; one row passes the
// standard alphabet instead.
QString codeOf(const QByteArray& json,
    QByteArray::Base64Options options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
{
    return QStringLiteral("ZN-PAGE:") + QString::fromLatin1(json.toBase64(options));
}

} // namespace

class TestPageShareHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void generatedCodesReadBack();
    void generatorsRefuseMissingIds();
    void wrappedCodesAreRecognised_data();
    void wrappedCodesAreRecognised();
    void parsing_data();
    void parsing();
};

void TestPageShareHelper::generatedCodesReadBack()
{
    // Characters outside ASCII show whether the title survives the way through JSON and base64.
    const QString title = QStringLiteral("Über Ω – 日本");
    const QString first = PageShareHelper::generatePageShareCode(
        QStringLiteral("p1"), title, QStringLiteral("owner"), QStringLiteral("Olga"));
    // Both codes are made from the same arguments, so createdAt, counted in milliseconds, is what
    // sets them apart. Without the pause they could fall into the same millisecond and be equal.
    QTest::qWait(2);
    const QString second = PageShareHelper::generatePageShareCode(
        QStringLiteral("p1"), title, QStringLiteral("owner"), QStringLiteral("Olga"));
    QVERIFY(first.startsWith(QLatin1String("ZN-PAGE:")));
    // These three characters have a meaning of their own in URLs, so a code must do without them.
    QVERIFY(!first.contains(u'=') && !first.contains(u'+') && !first.contains(u'/'));
    QVERIFY(first != second);

    const std::optional<PageSharePayload> payload = PageShareHelper::parsePageShareCode(first);
    QVERIFY(payload);
    QCOMPARE(payload->type, QStringLiteral("page"));
    QCOMPARE(payload->pageId, QStringLiteral("p1"));
    QCOMPARE(payload->ownerId, QStringLiteral("owner"));
    QCOMPARE(payload->ownerName, QStringLiteral("Olga"));
    QCOMPARE(payload->title, title);
    // Allows a minute either way, so a slow run does not fail while a wrong unit, such as seconds,
    // still would.
    QVERIFY(qAbs(payload->createdAt - QDateTime::currentMSecsSinceEpoch()) < 60000);
    QCOMPARE(PageShareHelper::parsePageShareCode(second)->pageId, QStringLiteral("p1"));

    // The members in key order, compact.
    const QByteArray json = QByteArray::fromBase64(first.mid(8).toLatin1(), QByteArray::Base64UrlEncoding);
    QVERIFY(json.startsWith("{\"createdAt\":"));
    QVERIFY(json.contains("\"owner\":\"owner\",\"ownerName\":\"Olga\",\"pageId\":\"p1\""));

    // Title and owner name are left empty here, and the code is still made: they are optional,
    // unlike the ids.
    const std::optional<PageSharePayload> community
        = PageShareHelper::parsePageShareCode(PageShareHelper::generateCommunityPageShareCode(
            QStringLiteral("p2"), QString(), QStringLiteral("o"), QString(), QStringLiteral("c9")));
    QVERIFY(community);
    QCOMPARE(community->type, QStringLiteral("community_page"));
    QCOMPARE(community->communityId, QStringLiteral("c9"));
}

// Each call lacks one id: the page's, the owner's, then the community's. The refusal is an empty
// string, which callers have to check for.
void TestPageShareHelper::generatorsRefuseMissingIds()
{
    QVERIFY(
        PageShareHelper::generatePageShareCode(QString(), QStringLiteral("t"), QStringLiteral("o"), QString())
            .isEmpty());
    QVERIFY(
        PageShareHelper::generatePageShareCode(QStringLiteral("p"), QStringLiteral("t"), QString(), QString())
            .isEmpty());
    QVERIFY(PageShareHelper::generateCommunityPageShareCode(
        QStringLiteral("p"), QString(), QStringLiteral("o"), QString(), QString())
                .isEmpty());
}

void TestPageShareHelper::wrappedCodesAreRecognised_data()
{
    const QString code = PageShareHelper::generatePageShareCode(
        QStringLiteral("p"), QStringLiteral("t"), QStringLiteral("o"), QString());
    // Cuts off the eight characters of "ZN-PAGE:", so that a row can put another spelling of the
    // prefix in front.
    const QString body = code.mid(8);
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("looksLikeCode");
    QTest::addColumn<bool>("parses");
    QTest::newRow("bare") << code << true << true;
    QTest::newRow("blanks and line breaks around") << "  \n" + code + "\r\n" << true << true;
    QTest::newRow("lower-case prefix") << "zn-page:" + body << true << true;
    QTest::newRow("link") << "zirova-page:" + code << true << true;
    QTest::newRow("link, any case, with slashes") << "ZIROVA-PAGE://" + code << true << true;
    QTest::newRow("padding added") << code + "==" << true << true;
    // Taking off one link prefix leaves "zirova-page:ZN-PAGE:...", which does not start with the
    // code prefix and so is no code.
    QTest::newRow("link prefix taken once") << "zirova-page:zirova-page:" + code << false << false;
    QTest::newRow("link to something else") << "zirova-page:hello" << false << false;
    // The one row where the two answers differ: recognition is satisfied by the prefix, while
    // parsing also needs a readable body.
    QTest::newRow("prefix and garbage") << "ZN-PAGE:!!!" << true << false;
    QTest::newRow("empty") << "" << false << false;
}

void TestPageShareHelper::wrappedCodesAreRecognised()
{
    QFETCH(QString, text);
    QFETCH(bool, looksLikeCode);
    QFETCH(bool, parses);
    QCOMPARE(PageShareHelper::isPageShareCode(text), looksLikeCode);
    const std::optional<PageSharePayload> payload = PageShareHelper::parsePageShareCode(text);
    QCOMPARE(payload.has_value(), parses);
    // The same page id is expected from each accepted form, so a wrapper must come off without
    // touching the body.
    if (payload) {
        QCOMPARE(payload->pageId, QStringLiteral("p"));
    }
}

void TestPageShareHelper::parsing_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("parses");
    // This column and the next are compared for codes that parse; in rejected rows "" and 0 are
    // mere fillers.
    QTest::addColumn<QString>("communityId");
    QTest::addColumn<qint64>("createdAt");

    // Members that are left out read as an empty string, or as 0 for the time.
    QTest::newRow("only the required members")
        << codeOf(R"({"type":"page","pageId":"p","owner":"o"})") << true << "" << qint64(0);
    QTest::newRow("fractional time is truncated")
        << codeOf(R"({"type":"page","pageId":"p","owner":"o","createdAt":12.9})") << true << "" << qint64(12);
    // A community id is optional for type "page" but required for "community_page", as a later row
    // shows.
    QTest::newRow("page code keeps a community id")
        << codeOf(R"({"type":"page","pageId":"p","owner":"o","communityId":"c"})") << true << "c"
        << qint64(0);
    // The number 5 is not turned into the text "5", so the required id is missing.
    QTest::newRow("numeric page id counts as missing")
        << codeOf(R"({"type":"page","pageId":5,"owner":"o"})") << false << "" << qint64(0);
    QTest::newRow("type is case-sensitive")
        << codeOf(R"({"type":"Page","pageId":"p","owner":"o"})") << false << "" << qint64(0);
    QTest::newRow("community code without community")
        << codeOf(R"({"type":"community_page","pageId":"p","owner":"o"})") << false << "" << qint64(0);
    // The base64 of this row and the next is sound; they fail later, one for having an array at
    // the top and one for JSON that breaks off.
    QTest::newRow("not an object") << codeOf("[1,2]") << false << "" << qint64(0);
    QTest::newRow("not JSON") << codeOf("{\"type\":") << false << "" << qint64(0);
    // In the standard alphabet the bytes "p> become InA+ and >>? become Pj4/, so this code
    // contains the + and / that the URL alphabet writes as - and _. Padding is not the cause,
    // since a padded code is accepted above.
    QTest::newRow("standard alphabet loses characters")
        << codeOf(R"({"type":"page","pageId":"p>>>?","owner":"o"})", QByteArray::Base64Encoding) << false
        << "" << qint64(0);
    // The letter A belongs to the alphabet, so the characters themselves are valid; the body would
    // decode to 75,000 bytes.
    QTest::newRow("absurdly long") << "ZN-PAGE:" + QString(100000, QLatin1Char('A')) << false << ""
                                   << qint64(0);
}

void TestPageShareHelper::parsing()
{
    QFETCH(QString, code);
    QFETCH(bool, parses);
    QFETCH(QString, communityId);
    QFETCH(qint64, createdAt);
    const std::optional<PageSharePayload> payload = PageShareHelper::parsePageShareCode(code);
    QCOMPARE(payload.has_value(), parses);
    if (payload) {
        QCOMPARE(payload->communityId, communityId);
        QCOMPARE(payload->createdAt, createdAt);
        // No row that parses supplies an ownerName, so it has to come out empty each time.
        QCOMPARE(payload->ownerName, QString());
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestPageShareHelper)
#include "tst_pagesharehelper.moc"
