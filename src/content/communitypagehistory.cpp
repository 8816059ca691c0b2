/*
 * Stores earlier versions of a page as JSON files in one folder and reads them back. The file
 * names serve as the index: they begin with the time of keeping, so sorting by name gives the age
 * order that both trimming and listing depend on. No state is held beyond the folder path, so each
 * call works from what is on disk.
 */
#include "content/communitypagehistory.h"

#include "content/jsonobjectfile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <algorithm>

namespace {

// versions() compares with the same word, so a change here must be made there too.
QString reasonText(CommunityPageHistory::Reason reason)
{
    return reason == CommunityPageHistory::Reason::Unsaved ? QStringLiteral("unsaved") : QStringLiteral("replaced");
}

// Oldest first: the names start with the time they were kept, to the millisecond.
QStringList versionFiles(const QString& folder)
{
    return QDir(folder).entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name);
}

} // namespace

CommunityPageHistory::CommunityPageHistory(const QString& folder)
    : m_folder(folder)
{ }

bool CommunityPageHistory::keep(const Version& version)
{
    if (m_folder.isEmpty()) {
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Padded to a fixed width so that sorting the names as text sorts them by time: 1700000000000
    // becomes 001700000000000.
    const QString stem = QString::number(now.toMSecsSinceEpoch()).rightJustified(15, QLatin1Char('0'));
    QString path = m_folder + QLatin1Char('/') + stem + QStringLiteral(".json");
    // A second version kept in the same millisecond gets a suffix instead of overwriting the
    // first.
    for (int other = 1; QFile::exists(path); ++other) {
        path = m_folder + QLatin1Char('/') + stem + QLatin1Char('-') + QString::number(other) + QStringLiteral(".json");
    }
    const QJsonObject object {
        { QStringLiteral("name"), version.name },
        { QStringLiteral("content"), version.content },
        { QStringLiteral("editorUserId"), version.editorUserId },
        { QStringLiteral("modifiedAt"), version.modifiedAt },
        { QStringLiteral("keptAt"), version.keptAt.isEmpty() ? now.toString(Qt::ISODateWithMs) : version.keptAt },
        { QStringLiteral("reason"), reasonText(version.reason) },
    };
    QString errorText;
    if (!JsonObjectFile::write(path, object, &errorText)) {
        qWarning() << "[CommunityPageHistory] Could not keep a version in" << m_folder << ":" << errorText;
        return false;
    }
    // Trimming comes after the successful write, so a failed write costs no older version. With 22
    // files the first 2 are removed; at or below the maximum the loop does not run.
    const QStringList files = versionFiles(m_folder);
    for (qsizetype extra = 0; extra < files.size() - MaximumVersions; ++extra) {
        QFile::remove(m_folder + QLatin1Char('/') + files.at(extra));
    }
    return true;
}

QList<CommunityPageHistory::Version> CommunityPageHistory::versions() const
{
    QList<Version> found;
    if (m_folder.isEmpty()) {
        return found;
    }
    QStringList files = versionFiles(m_folder);
    std::reverse(files.begin(), files.end());
    for (const QString& file : std::as_const(files)) {
        QJsonObject object;
        if (JsonObjectFile::read(m_folder + QLatin1Char('/') + file, &object) != JsonObjectFile::ReadStatus::Ok) {
            continue;
        }
        Version version;
        version.name = object.value(QStringLiteral("name")).toString();
        version.content = object.value(QStringLiteral("content")).toString();
        version.editorUserId = object.value(QStringLiteral("editorUserId")).toString();
        version.modifiedAt = object.value(QStringLiteral("modifiedAt")).toString();
        version.keptAt = object.value(QStringLiteral("keptAt")).toString();
        // A missing or unknown reason reads as Replaced.
        version.reason = object.value(QStringLiteral("reason")).toString() == QLatin1String("unsaved")
            ? Reason::Unsaved
            : Reason::Replaced;
        found.append(version);
    }
    return found;
}
