#include "overlay/debpackageextractor.h"
#include "zirovatest.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <zlib.h>

namespace {

constexpr qint64 MemberTime = 1700000000;

struct Member
{
    QByteArray name;
    char type = '0';
    QByteArray data;
    int mode = 0644;
    QByteArray link;
};

QByteArray octal(qint64 value, int width)
{
    return QByteArray::number(value, 8).rightJustified(width - 1, '0') + '\0';
}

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
    block.replace(148, 8, QByteArray(8, ' '));
    qint64 sum = 0;
    for (char byte : block) {
        sum += static_cast<unsigned char>(byte);
    }
    block.replace(148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return block;
}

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
            const QByteArray longName = member.name + '\0';
            tar += header("././@LongLink", 'L', longName.size(), 0644, {}) + padded(longName);
        }
        tar += header(member.name, member.type, member.data.size(), member.mode, member.link) + padded(member.data);
    }
    return tar + QByteArray(1024, '\0');
}

QByteArray gzip(const QByteArray& data)
{
    z_stream stream {};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray arMember(const QByteArray& name, const QByteArray& data)
{
    QByteArray head = name.leftJustified(16, ' ') + QByteArray("0").leftJustified(12, ' ')
        + QByteArray("0").leftJustified(6, ' ') + QByteArray("0").leftJustified(6, ' ')
        + QByteArray("100644").leftJustified(8, ' ') + QByteArray::number(data.size()).leftJustified(10, ' ') + "`\n";
    return head + data + (data.size() % 2 ? QByteArray("\n") : QByteArray());
}

QByteArray package(const QByteArray& dataName, const QByteArray& data)
{
    return "!<arch>\n" + arMember("debian-binary", "2.0\n") + arMember("control.tar", tarOf({}))
        + arMember(dataName, data);
}

QByteArray package(const QList<Member>& members, bool compressed = false)
{
    const QByteArray tar = tarOf(members);
    return compressed ? package("data.tar.gz", gzip(tar)) : package("data.tar", tar);
}

} // namespace

class TestDebPackageExtractor : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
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
        QTest::addColumn<bool>("compressed");
        QTest::newRow("uncompressed data member") << false;
        QTest::newRow("gzip data member") << true;
    }

    void unpacksFilesFoldersAndLinks()
    {
        QFETCH(bool, compressed);
        const QByteArray longName = "./usr/share/doc/" + QByteArray(120, 'n') + "/notes";
        QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i) {
            big[i] = char(i * 7 + i / 251);
        }
        const QList<Member> members {
            { "./", '5', {}, 0755, {} },
            { "./usr/sbin/", '5', {}, 0755, {} },
            { "./usr/sbin/tool", '0', "#!/bin/sh\necho tool\n", 04755, {} },
            { "./usr/sbin/payload.bin", '0', big, 0644, {} },
            { longName, '0', "long", 0644, {} },
            { "./usr/sbin/alias", '2', {}, 0777, "tool" },
            { "./usr/sbin/hard", '1', {}, 0644, "./usr/sbin/tool" },
            { "./usr/fifo", '6', {}, 0644, {} },
            { "/etc/absolute", '0', "kept inside", 0644, {} },
            { "./usr/sbin/tool", '0', "#!/bin/sh\necho newer\n", 0755, {} },
        };
        QString root;
        const DebPackageExtractor::Result result = unpack(package(members, compressed), &root);
        QCOMPARE(int(result.status), int(DebPackageExtractor::Status::Unpacked));
        QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/payload.bin"), big);
        // A later member of the same name replaces the earlier one, as tar does.
        QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/tool"), QByteArray("#!/bin/sh\necho newer\n"));
        QCOMPARE(ZirovaTest::readFileBytes(root + "/" + QString::fromLatin1(longName)), QByteArray("long"));
        QCOMPARE(ZirovaTest::readFileBytes(root + "/etc/absolute"), QByteArray("kept inside"));
        QCOMPARE(QFileInfo(root + "/usr/sbin/alias").symLinkTarget(), root + "/usr/sbin/tool");
        QVERIFY(!QFileInfo::exists(root + "/usr/fifo"));
        QCOMPARE(QFileInfo(root + "/usr/sbin/payload.bin").lastModified().toSecsSinceEpoch(), MemberTime);

        struct stat first {};
        struct stat second {};
        QCOMPARE(::stat(QFile::encodeName(root + "/usr/sbin/hard").constData(), &second), 0);
        QCOMPARE(::lstat(QFile::encodeName(root + "/usr/sbin/tool").constData(), &first), 0);
        QVERIFY(QFileInfo(root + "/usr/sbin/tool").isExecutable());
        QCOMPARE(first.st_mode & 07000, mode_t(0));
        // The hard link was made to the first "tool", which the later member replaced.
        QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/hard"), QByteArray("#!/bin/sh\necho tool\n"));
        QCOMPARE(second.st_mode & 07000, mode_t(0));
        QCOMPARE(result.bytes, qint64(big.size() + 20 + 4 + 11 + 21));
    }

    // Nothing lands outside the folder, and a broken package is a clear error.
    void refusesUnsafeOrDamagedPackages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const int failed = int(DebPackageExtractor::Status::Failed);
        QTest::newRow("parent step") << package({ { "./usr/../../escape", '0', "x", 0644, {} } }) << failed
                                     << "points outside";
        QTest::newRow("file through a folder link")
            << package({ { "./lib", '2', {}, 0777, ".." }, { "./lib/planted", '0', "x", 0644, {} } }) << failed
            << "not a folder";
        QTest::newRow("file through an absolute link")
            << package({ { "./lib", '2', {}, 0777, QFile::encodeName(m_folder.path()) }, { "./lib/planted", '0', "x", 0644, {} } }, true) << failed
            << "not a folder";
        QTest::newRow("hard link out") << package({ { "./x", '1', {}, 0644, "../outside/secret" } }) << failed
                                       << "points outside";
        QByteArray damaged = package({ { "./a", '0', "x", 0644, {} } });
        damaged[damaged.size() - 2048 + 5] = 'Z'; // inside the member's name, after the checksum was made
        QTest::newRow("damaged header") << damaged << failed << "damaged";
        const QByteArray tar = tarOf({ { "./a", '0', QByteArray(4096, 'a'), 0644, {} } });
        QTest::newRow("cut off") << package("data.tar", tar.left(1024)) << failed << "ends in the middle";
        QByteArray inflated = gzip(tar);
        for (int i = 12; i < 20; ++i) {
            inflated[i] = char(inflated.at(i) ^ 0xff);
        }
        QTest::newRow("damaged compression") << package("data.tar.gz", inflated) << failed << "damaged";
        QTest::newRow("not a package") << QByteArray("PK\x03\x04 not an ar archive") << failed
                                       << "not a Debian package";
        QTest::newRow("no data member") << QByteArray("!<arch>\n" + arMember("debian-binary", "2.0\n")) << failed
                                        << "no data member";
        QTest::newRow("xz data member") << package("data.tar.xz", "\xfd" "7zXZ") << int(DebPackageExtractor::Status::Unsupported)
                                        << "compressed as xz";
    }

    void refusesUnsafeOrDamagedPackages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QString, message);
        QString root;
        const DebPackageExtractor::Result result = unpack(bytes, &root);
        QCOMPARE(int(result.status), status);
        QVERIFY2(result.error.contains(message), qPrintable(result.error));
        const QDir parent(root + "/..");
        QCOMPARE(parent.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            (QStringList { "install", "package.deb" }));
        QVERIFY(!QFileInfo::exists(m_folder.filePath("planted")));
    }

    // A small compressed member may not unpack into more than the cap allows.
    void capsWhatACompressedMemberUnpacksTo()
    {
        const QByteArray zeros(8 * 1024 * 1024, '\0');
        QString root;
        const QByteArray bytes = package({ { "./a", '0', zeros, 0644, {} }, { "./b", '0', zeros, 0644, {} } }, true);
        QVERIFY(bytes.size() < 100 * 1024);
        const DebPackageExtractor::Result result = unpack(bytes, &root, 12 * 1024 * 1024);
        QCOMPARE(int(result.status), int(DebPackageExtractor::Status::Failed));
        QVERIFY2(result.error.contains("more than"), qPrintable(result.error));
        QVERIFY(!QFileInfo::exists(root + "/b"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDebPackageExtractor)
#include "tst_debpackageextractor.moc"
