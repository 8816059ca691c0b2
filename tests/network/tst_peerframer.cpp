/*
 * Feeds PeerFramer whole, split, random and oversized streams and compares the frames it cuts with
 * lists written by hand or recorded while the stream was built. Tests with reads to compare go
 * through frameAll, which runs two framers side by side, one through feed and one through
 * feedReferring, and answers only if both agree. A framer keeps its position in an unfinished
 * frame between calls, so the reads must be fed in order to the same instance. An oversized frame
 * shows up in the list as "!", which lets one comparison cover both the frames and the refusals.
 */
#include "network/peerframer.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace {

using Reads = QList<QByteArray>;

// Frames produced by feeding the reads one after another; "!" marks an oversized object.
// Both ways of feeding must cut the same frames.
QList<QByteArray> frameAll(const Reads& reads, qsizetype cap = PeerFramer::DefaultMaximumFrameBytes)
{
    // Each way of feeding gets a framer and a list of its own, since an unfinished frame is
    // carried inside the framer from one read to the next.
    PeerFramer framer(cap);
    PeerFramer referring(cap);
    QList<QByteArray> frames;
    QList<QByteArray> referred;
    for (const QByteArray& read : reads) {
        // Frames cut earlier in the same read are already in the list when the refusal is
        // returned, so the mark lands behind them.
        if (framer.feed(read, frames) == PeerFramer::Result::FrameTooLarge) {
            frames.append("!");
        }
        if (referring.feedReferring(read, referred) == PeerFramer::Result::FrameTooLarge) {
            referred.append("!");
        }
    }
    // Compared after the last read, while reads still holds all the input: a referred frame
    // disturbed by later feeding would show up here.
    if (referred != frames) {
        qWarning() << "Referring frames differ:" << referred << "against" << frames;
        // No row expects this text as a frame, so the caller's comparison fails instead of passing
        // on one half's answer.
        return { "referring frames differ" };
    }
    return frames;
}

QByteArray bytewise(const QByteArray& text, qsizetype at)
{
    return text.mid(at, 1);
}

// A frame of bytes holding body: marker, length and body.
QByteArray byteFrame(const QByteArray& body)
{
    // The header is told the length of the body alone. Marker and length take 5 bytes, so a body
    // of 11 bytes makes a frame of 16.
    return PeerFramer::binaryHeader(quint32(body.size())) + body;
}

} // namespace

class TestPeerFramer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cutsObjectsAtTheirClosingBrace_data()
    {
        QTest::addColumn<Reads>("reads");
        QTest::addColumn<QList<QByteArray>>("frames");

        QTest::newRow("two objects in one read")
            << Reads { "{\"type\":\"a\"}{\"type\":\"b\"}" }
            << QList<QByteArray> { "{\"type\":\"a\"}", "{\"type\":\"b\"}" };
        // The first closing brace ends only the inner object; the cut waits for the brace that
        // brings the depth back to zero.
        QTest::newRow("object split over reads") << Reads { "{\"type\":", "\"a\",\"n\":{\"x\"", ":1}}" }
                                                 << QList<QByteArray> { "{\"type\":\"a\",\"n\":{\"x\":1}}" };
        // A closing brace outside an object must not push the depth below zero, or the next object
        // would close at the wrong place.
        QTest::newRow("stray bytes and a lone closing brace are skipped")
            << Reads { "\n} x{\"a\":1}\n\n{\"b\":2}\n" } << QList<QByteArray> { "{\"a\":1}", "{\"b\":2}" };
        QTest::newRow("braces inside text do not cut")
            << Reads { "{\"text\":\"a}b{{\"}{\"c\":\"}\"}" }
            << QList<QByteArray> { "{\"text\":\"a}b{{\"}", "{\"c\":\"}\"}" };
        // If the escaped quote ended the text, the brace right behind it would count as the
        // object's end.
        QTest::newRow("escaped quote stays inside the text")
            << Reads { "{\"t\":\"say \\\"}\\\" now\"}{\"u\":1}" }
            << QList<QByteArray> { "{\"t\":\"say \\\"}\\\" now\"}", "{\"u\":1}" };
        // Two backslashes are one escaped backslash, so the quote after them does end the text.
        // Taking it as escaped would turn inside and outside around for the object that follows.
        QTest::newRow("escaped backslash ends before the quote")
            << Reads { "{\"t\":\"dir\\\\\"}{\"u\":\"}\"}" }
            << QList<QByteArray> { "{\"t\":\"dir\\\\\"}", "{\"u\":\"}\"}" };
        // The pending escape has to survive the gap between reads: the quote that opens the second
        // read belongs to the text.
        QTest::newRow("read ends right after a backslash inside text")
            << Reads { "{\"t\":\"a\\", "\"}\"}" } << QList<QByteArray> { "{\"t\":\"a\\\"}\"}" };
        QTest::newRow("read ends inside text holding a brace") << Reads { "{\"t\":\"{", "}\"}",
            "{\"z\":0}" } << QList<QByteArray> { "{\"t\":\"{}\"}", "{\"z\":0}" };
        // Only braces open a frame. The outer brackets and the comma are skipped as stray bytes,
        // while the array and object inside "b" stay part of their frame.
        QTest::newRow("objects inside a top-level array come out one by one")
            << Reads { "[{\"a\":1},{\"b\":[2,{\"c\":3}]}]" }
            << QList<QByteArray> { "{\"a\":1}", "{\"b\":[2,{\"c\":3}]}" };
        QTest::newRow("incomplete object is held back")
            << Reads { "{\"a\":{\"b\":1}" } << QList<QByteArray> {};
        // Frames of bytes hold anything: braces, quotes and markers do not cut them.
        const QByteArray body("{\"}\x01\0\\{", 7);
        // The body has a NUL in it, hence its explicit size of 7; without that the literal would
        // end at the NUL.
        QTest::newRow("frame of bytes between objects")
            << Reads { "{\"a\":1}" + byteFrame(body) + "\n{\"b\":2}" }
            << QList<QByteArray> { "{\"a\":1}", byteFrame(body), "{\"b\":2}" };
        // The 12 bytes arrive as 3, 4 and 5: the marker with half the length, the other half with
        // two bytes of body, then the rest together with the next object.
        QTest::newRow("frame of bytes split inside its header and body")
            << Reads { byteFrame(body).left(3), byteFrame(body).mid(3, 4), byteFrame(body).mid(7) + "{}" }
            << QList<QByteArray> { byteFrame(body), "{}" };
        // A length of zero completes the frame with its header, so the framer must not wait for a
        // body byte and swallow the next marker.
        QTest::newRow("empty frame of bytes") << Reads { byteFrame({}) + byteFrame("x") }
                                              << QList<QByteArray> { byteFrame({}), byteFrame("x") };
        QTest::newRow("incomplete frame of bytes is held back")
            << Reads { byteFrame(body).chopped(1) } << QList<QByteArray> {};
    }
    void cutsObjectsAtTheirClosingBrace()
    {
        QFETCH(Reads, reads);
        QFETCH(QList<QByteArray>, frames);
        QCOMPARE(frameAll(reads), frames);
    }

    void oneByteAtATimeGivesTheSameFrames()
    {
        // Holds three frames: an object with escapes and a nested object, an object inside an
        // array, and a frame of bytes whose body looks like unfinished JSON.
        const QByteArray stream = "x{\"t\":\"a\\\"{}\\\\\",\"n\":{\"m\":\"}\"}}[{\"k\":\"\\\\\\\"}\"}]"
            + byteFrame("{\"x\":\"\x01}");
        Reads reads;
        for (qsizetype at = 0; at < stream.size(); ++at) {
            reads.append(bytewise(stream, at));
        }
        QCOMPARE(frameAll(reads), frameAll(Reads { stream }));
        // Equal lists alone could both be wrong in the same way, or both be the "referring frames
        // differ" answer, which has one entry.
        QCOMPARE(frameAll(reads).size(), 3);
    }

    // Random messages whose text is full of braces, quotes and backslashes, written back to back
    // and cut into random reads, come out exactly as they were written.
    void randomStreamsRoundTrip()
    {
        // A fixed seed makes a failing round come back with the same messages and cuts.
        QRandomGenerator random(20250101);
        const QByteArray alphabet = "{}[]\"\\:,ab \n";
        for (int round = 0; round < 200; ++round) {
            QList<QByteArray> written;
            QByteArray stream;
            const int count = 1 + int(random.bounded(6));
            for (int index = 0; index < count; ++index) {
                QString text;
                const int length = int(random.bounded(40));
                for (int character = 0; character < length; ++character) {
                    text.append(QLatin1Char(alphabet.at(random.bounded(alphabet.size()))));
                }
                QJsonObject inner { { "text", text } };
                // The text stands at two depths, so braces within strings are met both in the
                // outer object and in the nested one.
                const QByteArray object = QJsonDocument(
                    QJsonObject { { "type", "t" }, { "text", text },
                        { "inner", inner } }).toJson(QJsonDocument::Compact);
                written.append(object);
                stream.append(random.bounded(2) ? "\n" : "");
                stream.append(object);
            }
            Reads reads;
            qsizetype position = 0;
            while (position < stream.size()) {
                // Reads are 1 to a third of the stream long: 90 bytes are cut into pieces of 1 to
                // 30, so at least three. The last piece may be shorter, as mid stops at the end.
                const qsizetype length = 1 + random.bounded(qMax<qsizetype>(1, stream.size() / 3));
                reads.append(stream.mid(position, length));
                position += length;
            }
            QCOMPARE(frameAll(reads), written);
        }
    }

    void capsTheObjectInProgress_data()
    {
        QTest::addColumn<Reads>("reads");
        QTest::addColumn<QList<QByteArray>>("frames");
        // The cap is 16 bytes; {"a":"0123456"} is 15 bytes, {"a":"01234567"} is 16.
        QTest::newRow("at the cap") << Reads { "{\"a\":\"01234567\"}" }
                                    << QList<QByteArray> { "{\"a\":\"01234567\"}" };
        // Six bytes before the digits, nine digits and two closing bytes make 17.
        QTest::newRow("one byte over") << Reads { "{\"a\":\"012345678\"}" } << QList<QByteArray> { "!" };
        // The first two reads hold 10 + 5 = 15 bytes, still within the cap; the third brings the
        // object to 17. The size has to be counted over reads.
        QTest::newRow("over the cap across reads") << Reads { "{\"a\":\"0123", "45678", "\"}" }
                                                   << QList<QByteArray> {
                                                          "!",
                                                      };
        QTest::newRow("complete objects before an oversized one are kept")
            << Reads { "{\"a\":1}{\"b\":\"0123456789abcdef\"}" } << QList<QByteArray> { "{\"a\":1}", "!" };
        QTest::newRow("stray bytes do not count") << Reads { QByteArray(64, '\n') + "{\"a\":\"01234567\"}" }
                                                  << QList<QByteArray> { "{\"a\":\"01234567\"}" };
        // Header and body together count against the cap, before the body has arrived.
        QTest::newRow("frame of bytes at the cap") << Reads { byteFrame(QByteArray(11, 'b')) }
                                                   << QList<QByteArray> { byteFrame(QByteArray(11, 'b')) };
        // The header announces 5 + 12 = 17 bytes. Only six have arrived, so the refusal rests on
        // the announced length and not on what is buffered.
        QTest::newRow("frame of bytes announcing more than the cap")
            << Reads { byteFrame(QByteArray(12, 'b')).left(6) } << QList<QByteArray> { "!" };
        // Adding the 5 header bytes to this length in 32 bits would wrap round to 4 and pass for a
        // small frame.
        QTest::newRow("frame of bytes announcing four gigabytes")
            << Reads { QByteArray("\x01\xff\xff\xff\xff", 5) } << QList<QByteArray> { "!" };
    }
    void capsTheObjectInProgress()
    {
        QFETCH(Reads, reads);
        QFETCH(QList<QByteArray>, frames);
        QCOMPARE(frameAll(reads, 16), frames);
    }

    // The 22 bytes fed never close their object. The refusal must drop them, or a sender could
    // leave the buffer filled after being refused.
    void oversizedObjectLeavesNothingBuffered()
    {
        PeerFramer framer(16);
        QList<QByteArray> frames;
        QCOMPARE(framer.feed("{\"a\":\"0123456789abcdef", frames), PeerFramer::Result::FrameTooLarge);
        QCOMPARE(framer.bufferedBytes(), 0);
        QVERIFY(frames.isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerFramer)
#include "tst_peerframer.moc"
