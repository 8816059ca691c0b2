/*
 * Searches raw file bytes for identity records and returns each distinct one as an AppVersion.
 * findIn() walks a directory, reads each file in pieces and passes them to parse(), which finds
 * the prefix and checks the text up to the line feed. Both collect through addOnce(), so a
 * repeated record counts once.
 */
#include "update/buildidentityrecords.h"

#include "update/build/buildidentity.h"
#include "update/versionmanager.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

constexpr qsizetype MaximumRecordLength = 512;
constexpr qsizetype ChunkSize = 4 * 1024 * 1024;

void addOnce(QList<AppVersion>& identities, const AppVersion& identity)
{
    // A missing build date does not count as a difference, so two records that differ only in that
    // are merged and the first one stays.
    const bool known = std::any_of(identities.cbegin(), identities.cend(), [&identity](const AppVersion& other) {
        return other.identityDifferences(identity).isEmpty();
    });
    if (!known) {
        identities.append(identity);
    }
}

} // namespace

QList<AppVersion> BuildIdentityRecords::parse(const QByteArray& bytes)
{
    static const QByteArray prefix(BUILD_IDENTITY_RECORD_PREFIX);
    static const QRegularExpression shape(
        QStringLiteral("^(\\d{1,6})\\.(\\d{1,6})\\.(\\d{1,6})\\|([^|\\n\\x00]+)\\|([^|\\n\\x00]+)$"));
    QList<AppVersion> identities;
    // The search resumes one byte after each prefix, valid or not, so a bare prefix, such as the
    // constant used for this very search, cannot hide a real record behind it.
    for (qsizetype at = bytes.indexOf(prefix); at >= 0; at = bytes.indexOf(prefix, at + 1)) {
        const qsizetype start = at + prefix.size();
        const qsizetype end = bytes.indexOf('\n', start);
        if (end < 0 || end - start > MaximumRecordLength) {
            continue;
        }
        const QRegularExpressionMatch match = shape.match(QString::fromUtf8(bytes.mid(start, end - start)));
        if (!match.hasMatch()) {
            continue;
        }
        AppVersion identity;
        identity.major = match.captured(1).toInt();
        identity.minor = match.captured(2).toInt();
        identity.patch = match.captured(3).toInt();
        identity.buildHash = match.captured(4);
        identity.buildDate = AppVersion::parseDateTime(match.captured(5));
        addOnce(identities, identity);
    }
    return identities;
}

QList<AppVersion> BuildIdentityRecords::findIn(const QString& directory)
{
    QStringList paths;
    QDirIterator files(directory, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        paths.append(files.next());
    }
    // Directory iteration has no fixed order; sorting makes the result the same on every run.
    paths.sort();
    QList<AppVersion> identities;
    for (const QString& path : std::as_const(paths)) {
        if (QFileInfo(path).fileName() == QLatin1String(VersionManager::SidecarFileName)) {
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        // In chunks that overlap by a whole record, so one split between two reads is found.
        QByteArray carried;
        while (!file.atEnd()) {
            const QByteArray chunk = carried + file.read(ChunkSize);
            for (const AppVersion& identity : parse(chunk)) {
                addOnce(identities, identity);
            }
            // The longest record is 29 prefix bytes, 512 of text and a line feed, 542 in all. The
            // sum here is the same, 512 + 30, because sizeof counts the terminating zero. A record
            // lying wholly in the overlap is found twice, and addOnce() drops the repeat.
            carried = chunk.right(MaximumRecordLength + qsizetype(sizeof(BUILD_IDENTITY_RECORD_PREFIX)));
        }
    }
    return identities;
}
