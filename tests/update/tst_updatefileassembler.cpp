// Putting an update file together from its chunks: the digest covers exactly the bytes the
// file ends up holding, whatever the order of the chunks and whatever an earlier attempt left.
#include "update/updatefileassembler.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

// Feeds an UpdateFileAssembler chunks of one known byte pattern and checks the file on disk, the
// digest, the resume record and the reported errors. The folder, the context object and, where
// used, the Outcome are declared before the assembler and so outlive it, because the callbacks
// write into that Outcome. Answers are awaited with the event loop running, through finishInto or
// a retrying check.
constexpr qint64 Chunk = 1000;

// The 4123 bytes make chunks 0 to 3 full and chunk 4 only 123 bytes long. The pattern repeats
// every 256 bytes, which does not divide 1000, so the chunks begin with different bytes (5, 205,
// 149, 93, 37) and a chunk put at the wrong offset changes the file.
QByteArray content()
{
    QByteArray bytes(int(4 * Chunk + 123), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 13 + 5) % 256);
    }
    return bytes;
}

// mid() stops at the end of the data: index 4 starts at byte 4000 and yields 123 bytes, not 1000.
QByteArray chunkOf(const QByteArray& bytes, int index)
{
    return bytes.mid(qint64(index) * Chunk, Chunk);
}

QString sha256(const QByteArray& bytes)
{
    // Digests are compared as strings, so the assembler's must be lower-case hex as well.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

struct Outcome
{
    // Tells an answer from none, since an empty digest and error are also the starting values.
    // finishInto does not reset it, so each wait needs a fresh Outcome.
    bool done = false;
    QString digest;
    QString error;
    QStringList failures;
};

// Asks the assembler to finish and waits for its answer.
bool finishInto(UpdateFileAssembler& assembler, Outcome& outcome)
{
    assembler.finish([&outcome](const QString& digest, const QString& error) {
        outcome.done = true;
        outcome.digest = digest;
        outcome.error = error;
    });
    // Events are processed during the wait, so an answer that comes through the event loop can
    // arrive; after five seconds the result is false.
    return QTest::qWaitFor([&outcome] { return outcome.done; }, 5000);
}

} // namespace

class TestUpdateFileAssembler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void assemblesExactlyTheFile_data()
    {
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<QByteArray>("leftover"); // what the file held before
        QTest::addColumn<QList<int>>("resumed"); // chunks of the leftover taken as they are
        const QByteArray bytes = content();
        // This leftover is 7123 bytes long and its first 4123 are already right, so a tail that is
        // not cut off shows up in the comparison.
        const QByteArray longer = bytes + QByteArray(3000, 'x');
        QTest::newRow("in order") << QList<int> { 0, 1, 2, 3, 4 } << QByteArray() << QList<int> {};
        QTest::newRow("last first") << QList<int> { 4, 3, 2, 1, 0 } << QByteArray() << QList<int> {};
        QTest::newRow("gaps filled late") << QList<int> { 1, 3, 0, 4, 2 } << QByteArray() << QList<int> {};
        QTest::newRow("over a longer leftover") << QList<int> { 0, 1, 2, 3, 4 } << longer << QList<int> {};
        // Chunks 1 and 2 are never added, yet the digest must cover bytes 1000 to 2999, which
        // exist only in the leftover.
        QTest::newRow("resumed over a longer leftover") << QList<int> { 3, 0, 4 } << longer << QList<int> { 1, 2 };
    }

    void assemblesExactlyTheFile()
    {
        QFETCH(QList<int>, order);
        QFETCH(QByteArray, leftover);
        QFETCH(QList<int>, resumed);
        const QByteArray bytes = content();
        QTemporaryDir folder;
        const QString path = folder.filePath("file.download");
        // An empty leftover means that no file exists beforehand, not that an empty one does.
        if (!leftover.isEmpty()) {
            QVERIFY(ZirovaTest::writeFileBytes(path, leftover));
        }
        QHash<int, QString> present;
        for (int index : resumed) {
            present.insert(index, sha256(chunkOf(bytes, index)));
        }
        QObject context;
        Outcome outcome;
        {
            UpdateFileAssembler assembler(path, bytes.size(), Chunk, present, &context,
                [&outcome](const QString& error) { outcome.failures.append(error); });
            for (int index : order) {
                assembler.addChunk(index, chunkOf(bytes, index));
            }
            // The assembler is destroyed at the end of this scope, before the file is read back.
            QVERIFY(finishInto(assembler, outcome));
        }
        QCOMPARE(outcome.error, QString());
        QVERIFY(outcome.failures.isEmpty());
        QCOMPARE(ZirovaTest::readFileBytes(path), bytes);
        QCOMPARE(outcome.digest, sha256(bytes));
    }

    // A file finished before all of it arrived has no digest, so it can never pass for complete.
    void missingChunksGiveNoDigest()
    {
        const QByteArray bytes = content();
        QTemporaryDir folder;
        QObject context;
        Outcome outcome;
        UpdateFileAssembler assembler(folder.filePath("file.download"), bytes.size(), Chunk, {}, &context, {});
        // Chunk 3 is left out but the last chunk is given, so the file's length alone could not
        // reveal the gap.
        for (int index : { 0, 1, 2, 4 }) {
            assembler.addChunk(index, chunkOf(bytes, index));
        }
        QVERIFY(finishInto(assembler, outcome));
        QVERIFY(outcome.digest.isEmpty());
        QVERIFY2(outcome.error.endsWith(QLatin1Char('.')), qPrintable(outcome.error));
    }

    // The resume record names exactly the chunks added before it, with the digests of their bytes.
    void recordNamesTheChunksWritten()
    {
        const QByteArray bytes = content();
        QTemporaryDir folder;
        QObject context;
        const QString record = folder.filePath("file.partial");
        {
            // Chunk 1 is only declared present, with its digest; the record must name it although
            // it is never added here.
            UpdateFileAssembler assembler(folder.filePath("file.download"), bytes.size(), Chunk,
                { { 1, sha256(chunkOf(bytes, 1)) } }, &context, {});
            assembler.addChunk(3, chunkOf(bytes, 3));
            assembler.saveRecord(record, QStringLiteral("expected"));
            assembler.addChunk(0, chunkOf(bytes, 0));
            // The record is read from disk below, so the queued work has to be over first.
            assembler.wait();
        }
        const QJsonObject object = QJsonDocument::fromJson(ZirovaTest::readFileBytes(record)).object();
        QCOMPARE(object.value("hash").toString(), QStringLiteral("expected"));
        QCOMPARE(object.value("size").toInteger(), bytes.size());
        const QJsonObject chunks = object.value("chunks").toObject();
        // QJsonObject returns its keys sorted. Chunk 0 was added after saveRecord and must be
        // absent.
        QCOMPARE(chunks.keys(), (QStringList { "1", "3" }));
        QCOMPARE(chunks.value("3").toString(), sha256(chunkOf(bytes, 3)));
        QVERIFY(!QFileInfo::exists(record + ".new"));
    }

    // A file that cannot be written is reported at once, in a sentence, and never digested.
    void writeFailureIsReported()
    {
        const QByteArray bytes = content();
        QTemporaryDir folder;
        QObject context;
        Outcome outcome;
        // The folder "missing" is never created, so the file cannot be opened for writing.
        UpdateFileAssembler assembler(folder.filePath("missing/file.download"), bytes.size(), Chunk, {}, &context,
            [&outcome](const QString& error) { outcome.failures.append(error); });
        assembler.addChunk(0, chunkOf(bytes, 0));
        QTRY_COMPARE_WITH_TIMEOUT(outcome.failures.size(), 1, 5000);
        QVERIFY2(outcome.failures.first().contains(QLatin1String("could not be written")), qPrintable(outcome.failures.first()));
        // finish must still answer after a failed write, or a caller would wait for ever.
        QVERIFY(finishInto(assembler, outcome));
        QVERIFY(outcome.digest.isEmpty());
        QVERIFY(!outcome.error.isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUpdateFileAssembler)
#include "tst_updatefileassembler.moc"
