/*
 * Builds Debian packages in memory and checks what DebPackageExtractor makes of them. Hand-made
 * tar headers are joined into a tar stream, which may be compressed and is then wrapped as the
 * data member of an ar archive, so a test can choose the paths, sizes and damage itself. The tests
 * pass such bytes, or a seed file's, to unpack(), which saves them beside an empty install folder
 * and runs the extractor. They then compare the status, the error text and the files on disk; the
 * refusal and seed tests also list the parent folder, where an escaped file would show.
 */
#include "overlay/debpackageextractor.h"
#include "zirovatest.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

namespace {

// Goes into every tar header, so the unpacking test can check that a file's modification time is
// restored.
constexpr qint64 MemberTime = 1700000000;

// One tar member, filled by position in the tests, so the order of the fields matters. The type is
// the tar type flag: '0' file, '1' hard link, '2' symbolic link, '3' character device, '5' folder,
// '6' fifo, 'D' GNU dump folder.
struct Member
{
    QByteArray name;
    char type = '0';
    QByteArray data;
    int mode = 0644;
    QByteArray link;
};

// A tar number field: octal digits padded with zeros to width - 1, then a NUL, so octal(0644, 8)
// gives "0000644" and the NUL. A value with more digits is not cut and would make the field longer
// than width.
QByteArray octal(qint64 value, int width)
{
    return QByteArray::number(value, 8).rightJustified(width - 1, '0') + '\0';
}

// Each replace() puts in as many bytes as it takes out, which keeps the block at 512 bytes and the
// later offsets right. Names and link targets are cut at 100 bytes; tarOf() carries longer names
// separately, but longer link targets are not carried.
QByteArray header(const QByteArray& name, char type, qint64 size, int mode, const QByteArray& link)
{
    QByteArray block(512, '\0');
    block.replace(0, qMin<int>(name.size(), 100), name.left(100));
    block.replace(100, 8, octal(mode, 8));
    block.replace(108, 8, octal(0, 8));
    block.replace(116, 8, octal(0, 8));
    block.replace(124, 12, octal(size, 12));
    block.replace(136, 12, octal(MemberTime, 12));
    block[156] = type;
    block.replace(157, qMin<int>(link.size(), 100), link.left(100));
    block.replace(257, 8, QByteArray("ustar  \0", 8)); // GNU format, as dpkg-deb writes it
    // The checksum is defined over the block with its own field read as eight spaces, so they must
    // be in place before the sum, and every other field must be set by then.
    block.replace(148, 8, QByteArray(8, ' '));
    qint64 sum = 0;
    for (char byte : block) {
        sum += static_cast<unsigned char>(byte);
    }
    // Six octal digits, a NUL and a space. Six are enough: 512 bytes of 255 sum to 130560, octal
    // 377000. The length 2 is given because the literal starts with a NUL.
    block.replace(148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return block;
}

// Fills up to the next 512-byte boundary: 1 byte gets 511 more, 17 get 495. The outer modulo keeps
// empty data and exact multiples from gaining a whole block.
QByteArray padded(const QByteArray& data)
{
    return data + QByteArray((512 - data.size() % 512) % 512, '\0');
}

// A tar stream as dpkg-deb writes one: GNU long-name members for names over 100 bytes.
QByteArray tarOf(const QList<Member>& members)
{
    QByteArray tar;
    for (const Member& member : members) {
        if (member.name.size() > 100) {
            // The long name's own NUL counts in the size of the 'L' member. The real header
            // follows directly and repeats the first 100 bytes of the name.
            const QByteArray longName = member.name + '\0';
            tar += header("././@LongLink", 'L', longName.size(), 0644, {}) + padded(longName);
        }
        tar += header(member.name, member.type, member.data.size(), member.mode, member.link) + padded(member.data);
    }
    // Two blocks of zeros mark the end of a tar archive.
    return tar + QByteArray(1024, '\0');
}

// The bytes compressed as dpkg-deb would, with libarchive's writer: filter is "gzip", "xz",
// "bzip2", "zstd" or "none".
QByteArray compressed(const QByteArray& data, const char* filter)
{
    archive* writer = archive_write_new();
    archive_write_add_filter_by_name(writer, filter);
    // Raw format writes the one entry's data with no container around it, so only the filter
    // shapes the output. With a last block of 1 byte, no padding is added after the compressed
    // stream.
    archive_write_set_format_raw(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    QByteArray out(data.size() + 64 * 1024, '\0');
    size_t used = 0;
    archive_write_open_memory(writer, out.data(), size_t(out.size()), &used);
    archive_entry* member = archive_entry_new();
    archive_entry_set_filetype(member, AE_IFREG);
    archive_entry_set_size(member, data.size());
    archive_write_header(writer, member);
    archive_write_data(writer, data.constData(), size_t(data.size()));
    archive_entry_free(member);
    // Freeing the writer also closes it, which flushes what the filter still holds; only then is
    // the used count final and the buffer ready to be cut to it.
    archive_write_free(writer);
    out.truncate(qsizetype(used));
    return out;
}

// The ar header has fixed columns: name 16, time 12, owner 6, group 6, mode 8, size 10 and a
// 2-byte end mark, 60 bytes in all. Data of odd length gets a newline that the size leaves out,
// because members start at even offsets.
QByteArray arMember(const QByteArray& name, const QByteArray& data)
{
    QByteArray head = name.leftJustified(16, ' ') + QByteArray("0").leftJustified(12, ' ')
        + QByteArray("0").leftJustified(6, ' ') + QByteArray("0").leftJustified(6, ' ')
        + QByteArray("100644").leftJustified(8, ' ') + QByteArray::number(data.size()).leftJustified(10, ' ') + "`\n";
    return head + data + (data.size() % 2 ? QByteArray("\n") : QByteArray());
}

QByteArray package(const QByteArray& dataName, const QByteArray& data, const QByteArray& version = "2.0\n")
{
    return "!<arch>\n" + arMember("debian-binary", version) + arMember("control.tar", tarOf({}))
        + arMember(dataName, data);
}

// The member's name ends as dpkg-deb names it ("data.tar.xz"); the reader goes by the bytes.
QByteArray package(const QList<Member>& members, const QByteArray& compression = "none")
{
    const QByteArray tar = tarOf(members);
    if (compression == "none") {
        return package("data.tar", tar);
    }
    static const QHash<QByteArray, QByteArray> suffixes {
        { "gzip", "gz" }, { "xz", "xz" }, { "bzip2", "bz2" }, { "zstd", "zst" } };
    return package("data.tar." + suffixes.value(compression), compressed(tar, compression.constData()));
}

} // namespace

class TestDebPackageExtractor : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // Raised before each use, so every unpack() call gets a parent folder of its own and leftovers
    // of one run cannot affect the next.
    int m_run = 0;

    // Unpacks the bytes into a fresh folder inside a fresh parent (so escapes can be looked for).
    DebPackageExtractor::Result unpack(const QByteArray& bytes, QString* destination, qint64 cap = 1 << 30)
    {
        const QString parent = m_folder.filePath(QString::number(++m_run));
        QDir().mkpath(parent + "/install");
        *destination = parent + "/install";
        ZirovaTest::writeFileBytes(parent + "/package.deb", bytes);
        return DebPackageExtractor::extract(parent + "/package.deb", *destination, nullptr, cap);
    }

private Q_SLOTS:
    void unpacksFilesFoldersAndLinks_data()
    {
        QTest::addColumn<QByteArray>("compression");
        QTest::newRow("uncompressed data member") << QByteArray("none");
        QTest::newRow("gzip data member") << QByteArray("gzip");
        QTest::newRow("xz data member") << QByteArray("xz");
        QTest::newRow("bzip2 data member") << QByteArray("bzip2");
        QTest::newRow("zstd data member") << QByteArray("zstd");
    }

    void unpacksFilesFoldersAndLinks()
    {
        QFETCH(QByteArray, compression);
        // 142 bytes, so the name takes the long-name path in tarOf(). No member names its parent
        // folders, so the extractor has to make them.
        const QByteArray longName = "./usr/share/doc/" + QByteArray(120, 'n') + "/notes";
        QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i) {
            // i * 7 alone repeats every 256 bytes; the i / 251 part makes neighbouring 512-byte
            // blocks differ, so mixed-up blocks would show in the comparison.
            big[i] = char(i * 7 + i / 251);
        }
        // The order counts: "hard" links to the first "tool" before the last member replaces that
        // file.
        const QList<Member> members {
            { "./", '5', {}, 0755, {} },
            { "./usr/sbin/", '5', {}, 0755, {} },
            { "./usr/sbin/tool", '0', "#!/bin/sh\necho tool\n", 04755, {} },
            { "./usr/sbin/payload.bin", '0', big, 0644, {} },
            { longName, '0', "long", 0644, {} },
            { "./usr/sbin/alias", '2', {}, 0777, "tool" },
            { "./usr/bin/tool", '2', {}, 0777, "../sbin/./tool" },
            { "./usr/sbin/hard", '1', {}, 0644, "./usr/sbin/tool" },
            { "./usr/sbin/tool", '0', "#!/bin/sh\necho newer\n", 0755, {} },
        };
        QString root;
        const DebPackageExtractor::Result result = unpack(package(members, compression), &root);
        QCOMPARE(int(result.status), int(DebPackageExtractor::Status::Unpacked));
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/payload.bin"), big);
        // A later member of the same name replaces the earlier one, as tar does.
        QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/tool"), QByteArray("#!/bin/sh\necho newer\n"));
        QCOMPARE(ZirovaTest::readFileBytes(root + "/" + QString::fromLatin1(longName)), QByteArray("long"));
        QCOMPARE(QFileInfo(root + "/usr/sbin/alias").symLinkTarget(), root + "/usr/sbin/tool");
        QCOMPARE(QFileInfo(root + "/usr/bin/tool").symLinkTarget(), root + "/usr/sbin/tool");
        QCOMPARE(QFileInfo(root + "/usr/sbin/payload.bin").lastModified().toSecsSinceEpoch(), MemberTime);

        struct stat first {};
        struct stat second {};
        QCOMPARE(::stat(QFile::encodeName(root + "/usr/sbin/hard").constData(), &second), 0);
        QCOMPARE(::lstat(QFile::encodeName(root + "/usr/sbin/tool").constData(), &first), 0);
        QVERIFY(QFileInfo(root + "/usr/sbin/tool").isExecutable());
        QCOMPARE(first.st_mode & 07000, mode_t(0));
        // The hard link was made to the first "tool", which the later member replaced.
        QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/hard"), QByteArray("#!/bin/sh\necho tool\n"));
        // The first "tool" was packed with mode 04755 and lives on as "hard", so this is the check
        // that the set-user-ID bit is dropped; the replacement came as 0755 and never had it.
        QCOMPARE(second.st_mode & 07000, mode_t(0));
        // Both versions of "tool" count, 20 and 21 bytes, with 4 for "long"; folders and links add
        // nothing.
        QCOMPARE(result.bytes, qint64(big.size() + 20 + 4 + 21));
    }

    // Nothing lands outside the folder, and a hostile or broken package is refused whole with
    // a sentence that says why.
    void refusesUnsafeOrDamagedPackages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // Follows a link named "lib" in two rows: if the link were followed, the file would land
        // where it points.
        const Member planted { "./lib/planted", '0', "x", 0644, {} };
        QTest::newRow("parent step") << package({ { "./usr/../../escape", '0', "x", 0644, {} } }) << "points outside";
        QTest::newRow("absolute path") << package({ { "/etc/absolute", '0', "x", 0644, {} } }) << "absolute path";
        QTest::newRow("link up and out") << package({ { "./usr/lib", '2', {}, 0777, "../../outside" } })
                                         << "points outside";
        QTest::newRow("link to an absolute path")
            << package({ { "./lib", '2', {}, 0777, QFile::encodeName(m_folder.path()) }, planted }, "gzip")
            << "points outside";
        // "a/b/up" is "a", so "up/../.." from "a/b" climbs above the folder, although by its
        // names alone ("a/b/up/../..", that is "a") and by its count of ".." it stays inside.
        QTest::newRow("link climbing after a named step")
            << package({ { "./a/b/", '5', {}, 0755, {} }, { "./a/b/up", '2', {}, 0777, ".." },
                   { "./a/b/escape", '2', {}, 0777, "up/../.." } })
            << "points outside";
        QTest::newRow("file through a folder link")
            << package({ { "./usr/", '5', {}, 0755, {} }, { "./lib", '2', {}, 0777, "usr" }, planted }) << "not a folder";
        QTest::newRow("hard link out") << package({ { "./x", '1', {}, 0644, "../outside/secret" } }) << "points outside";
        QTest::newRow("hard link to an absolute path") << package({ { "./x", '1', {}, 0644, "/etc/passwd" } })
                                                       << "points outside";
        QTest::newRow("character device") << package({ { "./usr/null", '3', {}, 0666, {} } }, "xz") << "device";
        QTest::newRow("fifo") << package({ { "./usr/fifo", '6', {}, 0644, {} } }) << "fifo";
        // The header claims 2 GiB, over the cap; the bytes are never read.
        QByteArray oversized = header("./usr/huge", '0', 2LL << 30, 0644, {}) + padded("x") + QByteArray(1024, '\0');
        QTest::newRow("oversized member") << package("data.tar", oversized) << "more than";
        // A GNU dump folder carries bytes, which would only be skipped (a decompression bomb
        // could hide there).
        QTest::newRow("folder with data")
            << package({ { "./usr/dump", 'D', QByteArray(4096, 'd'), 0755, {} } }, "bzip2") << "claims to hold data";
        // The tar is 512 bytes of header, 512 of padded data and 1024 of zeros; being even, it
        // gets no ar padding, so its header starts 2048 bytes before the end.
        QByteArray damaged = package({ { "./a", '0', "x", 0644, {} } });
        damaged[damaged.size() - 2048 + 5] = 'Z'; // inside the member's name, after the checksum was made
        QTest::newRow("damaged header") << damaged << "damaged";
        const QByteArray tar = tarOf({ { "./a", '0', QByteArray(4096, 'a'), 0644, {} } });
        // Keeps the header and 512 of the 4096 data bytes. The ar size is made from the shortened
        // tar, so only the tar itself is cut off.
        QTest::newRow("cut off") << package("data.tar", tar.left(1024)) << "damaged";
        QByteArray inflated = compressed(tar, "gzip");
        // Starts past the ten fixed bytes of the gzip header, so the data still looks like gzip
        // and fails only while being unpacked.
        for (int i = 12; i < 20; ++i) {
            inflated[i] = char(inflated.at(i) ^ 0xff);
        }
        QTest::newRow("damaged compression") << package("data.tar.gz", inflated) << "damaged";
        // The literal is split because the 7 would otherwise be read as part of the hex escape.
        QTest::newRow("fake xz data") << package("data.tar.xz", "\xfd" "7zXZ") << "damaged";
        QByteArray arSize = package({ { "./a", '0', "x", 0644, {} } });
        // The size column starts at 16 + 12 + 6 + 6 + 8 = 48 in the ar header; the new text is
        // also 10 characters wide, so nothing after it moves.
        arSize.replace(arSize.indexOf("data.tar") + 48, 10, QByteArray("99999999  "));
        QTest::newRow("ar member larger than the file") << arSize << "damaged";
        QTest::newRow("not a package") << QByteArray("PK\x03\x04 not an ar archive") << "not a Debian package";
        QTest::newRow("empty file") << QByteArray() << "not a Debian package";
        QTest::newRow("format 3") << package("data.tar", tarOf({}), "3.0\n") << "format 2";
        QTest::newRow("no data member") << QByteArray("!<arch>\n" + arMember("debian-binary", "2.0\n"))
                                        << "no data member";
        QTest::newRow("two data members") << package("data.tar", tarOf({})) + arMember("data.tar.gz", compressed(tarOf({}), "gzip"))
                                          << "more than one data member";
    }

    void refusesUnsafeOrDamagedPackages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QString root;
        const DebPackageExtractor::Result result = unpack(bytes, &root);
        QCOMPARE(int(result.status), int(DebPackageExtractor::Status::Failed));
        QVERIFY2(result.error.contains(message), qPrintable(result.error));
        QVERIFY2(result.error.at(0).isUpper() && result.error.endsWith('.'), qPrintable(result.error));
        const QDir parent(root + "/..");
        // QDir::System makes the listing include fifos, devices and broken links, which would
        // otherwise go unseen.
        QCOMPARE(parent.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            (QStringList { "install", "package.deb" }));
        // The absolute link of one row points at m_folder, so "planted" would appear here and not
        // in the parent folder.
        QVERIFY(!QFileInfo::exists(m_folder.filePath("planted")));
        QVERIFY(!QFileInfo::exists(m_folder.filePath("outside")));
    }

    // A small compressed member may not unpack into more than the cap allows.
    void capsWhatACompressedMemberUnpacksTo()
    {
        const QByteArray zeros(8 * 1024 * 1024, '\0');
        QString root;
        const QByteArray bytes = package({ { "./a", '0', zeros, 0644, {} }, { "./b", '0', zeros, 0644, {} } }, "gzip");
        QVERIFY(bytes.size() < 100 * 1024);
        // Each file of 8 MiB fits under the 12 MiB cap alone, but together they reach 16 MiB, so
        // the cap has to hold for the sum.
        const DebPackageExtractor::Result result = unpack(bytes, &root, 12 * 1024 * 1024);
        QCOMPARE(int(result.status), int(DebPackageExtractor::Status::Failed));
        QVERIFY2(result.error.contains("more than"), qPrintable(result.error));
        QVERIFY(!QFileInfo::exists(root + "/b"));
    }

    // The fuzz target's seeds: small packages dpkg-deb built, which unpack, and damaged or
    // hostile ones, which are refused.
    void unpacksOrRefusesTheSeedPackages_data()
    {
        QTest::addColumn<QString>("path");
        const QDir seeds(QStringLiteral(ZIROVA_FIXTURES_DIR "/../fuzz/corpus/debpackage"));
        const QStringList names = seeds.entryList({ "*.deb" }, QDir::Files);
        // A missing or nearly empty seed folder fails here, where it would otherwise just yield
        // few rows or none.
        QVERIFY(names.size() >= 10);
        for (const QString& name : names) {
            QTest::newRow(qPrintable(name)) << seeds.filePath(name);
        }
    }

    void unpacksOrRefusesTheSeedPackages()
    {
        QFETCH(QString, path);
        QString root;
        const DebPackageExtractor::Result result = unpack(ZirovaTest::readFileBytes(path), &root);
        // The file name decides what is expected: a seed starting with "ok-" must unpack and hold
        // an executable usr/sbin/tool with exactly this text, and one with another name must be
        // refused.
        if (QFileInfo(path).fileName().startsWith("ok-")) {
            QCOMPARE(int(result.status), int(DebPackageExtractor::Status::Unpacked));
            QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/tool"), QByteArray("#!/bin/sh\necho tool\n"));
            QVERIFY(QFileInfo(root + "/usr/sbin/tool").isExecutable());
        } else {
            QCOMPARE(int(result.status), int(DebPackageExtractor::Status::Failed));
            QVERIFY(!result.error.isEmpty());
        }
        QCOMPARE(QDir(root + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            (QStringList { "install", "package.deb" }));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDebPackageExtractor)
#include "tst_debpackageextractor.moc"
