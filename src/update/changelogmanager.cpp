/*
 * Holds the built-in release history and selects from it. The history starts empty and is filled
 * by initializeDefaultChangelog, so lookups made before that find nothing. getChangelogBetween
 * picks and sorts the records that the text, HTML and summary renderings work from, which makes
 * its range rule theirs too. The colours, the feature list and the intro text are static and do
 * not depend on the loaded history.
 */
#include "update/changelogmanager.h"

#include <QDebug>

#include <algorithm>

namespace {

// Sets just the three numbers, so whatever else AppVersion holds keeps its default value.
AppVersion versionOf(int major, int minor, int patch)
{
    AppVersion version;
    version.major = major;
    version.minor = minor;
    version.patch = patch;
    return version;
}

// The importance flag comes second here, so that it stands out in the table below, but last in the
// aggregate. The braces fill ChangelogEntry by position: reordering the fields of that struct
// would swap the three texts without a compile error, since they share one type.
ChangelogEntry entry(const char* type, bool important, const char* description, const char* details)
{
    return ChangelogEntry { QString::fromUtf8(type), QString::fromUtf8(description), QString::fromUtf8(details),
        important };
}

} // namespace

// The history stays empty here; until initializeDefaultChangelog runs, the range renderings report
// that there are no changes.
ChangelogManager::ChangelogManager(QObject* parent)
    : QObject(parent)
{
}

// Assigns the whole list at once, so a second call gives the same history again instead of
// doubling it. Records are listed newest version first, and that order matters where two records
// share a version: getVersionChangelog returns the earlier one in the list, and
// getChangelogBetween keeps them in list order.
void ChangelogManager::initializeDefaultChangelog()
{
    const char* const initialTitle = "Initial Release - Core P2P Text Editor";
    // Shared by two records: 0.0.2 uses these four entries as they are, and the first 0.1.0 record
    // appends two more to reach six. An edit here therefore changes the notes of both.
    const QList<ChangelogEntry> initialFeatures = {
        entry("feature", true, "Real-time Collaborative Text Editing", "Multi-user text editing with instant synchronization"),
        entry("feature", true, "Peer-to-Peer Network Discovery", "Automatic discovery of peers on local network"),
        entry("feature", true, "Internet P2P Connections", "Connect to peers over the internet via discovery servers"),
        entry("feature", true, "Serverless P2P Mode", "Direct peer connections without central servers"),
    };
    m_changelog = {
        VersionChangelog { versionOf(0, 1, 0), QStringLiteral("2025-08-09"), QString::fromUtf8(initialTitle),
            initialFeatures
                + QList<ChangelogEntry> {
                    entry("feature", false, "Multi-Mode Networking", "Support for Local, Internet, P2P, and Hybrid connection modes"),
                    entry("feature", false, "User Interface", "Clean, intuitive interface with peer list and status indicators"),
                } },
        VersionChangelog { versionOf(0, 1, 0), QString(), QStringLiteral("Persistent Username & User Experience Improvements"),
            {
                entry("feature", true, "Persistent Username Storage",
                    "Username is now saved between sessions using QSettings - no more auto-generated usernames each restart"),
                entry("bugfix", false, "Update System",
                    "Fixed issues with update system not actually downloading and updating the application"),
                entry("improvement", false, "User Settings Framework",
                    "Added foundation for user preferences storage and retrieval"),
                entry("improvement", false, "Enhanced Username Management",
                    "Username changes are automatically saved and persistent across application restarts"),
            } },
        VersionChangelog { versionOf(0, 0, 5), QStringLiteral("2025-08-10"), QStringLiteral("Dynamic Version Display & UX Improvements"),
            {
                entry("improvement", true, "Dynamic version display in status bar",
                    "Status bar now shows current version from version.json instead of hardcoded text"),
                entry("improvement", false, "Enhanced deployment script",
                    "Automatic version.json copying during deployment ensures version consistency"),
                entry("bugfix", false, "Fixed version synchronization issues",
                    "Resolved discrepancies between build and deployment versions"),
            } },
        VersionChangelog { versionOf(0, 0, 4), QStringLiteral("2025-08-10"),
            QStringLiteral("Complete P2P File Sharing & Update Distribution"),
            {
                entry("feature", true, "P2P Update Distribution System",
                    "Complete peer-to-peer file sharing for automatic updates without central servers"),
                entry("feature", true, "File Manifest & Validation",
                    "SHA-256 hash verification and differential updates (only changed files)"),
                entry("feature", true, "Update Installation & Backup",
                    "Safe update installation with automatic backup and rollback capabilities"),
                entry("improvement", false, "Multi-peer Update Coordination",
                    "Supports multiple simultaneous update clients with intelligent source selection"),
                entry("improvement", false, "Enhanced Update UI", "Better user feedback with progress tracking and update status"),
                entry("security", true, "File Integrity Validation",
                    "All file transfers include hash verification and size validation"),
            } },
        VersionChangelog { versionOf(0, 0, 3), QStringLiteral("2025-08-09"), QStringLiteral("Major Update System & Streaming Features"),
            {
                entry("feature", true, "Version Management System", "Complete version tracking with JSON-based version files"),
                entry("feature", true, "Update Detection & Announcements",
                    "P2P version announcements and automatic update detection"),
                entry("feature", true, "Live Streaming System", "Real-time text streaming with chat capabilities"),
                entry("feature", false, "Stream Viewer Interface", "Dedicated UI for viewing and interacting with streams"),
                entry("improvement", false, "Enhanced P2P Architecture", "Improved peer discovery and connection management"),
                entry("improvement", false, "Better Debug Logging", "Comprehensive logging system with organized log files"),
            } },
        VersionChangelog { versionOf(0, 0, 2), QStringLiteral("2025-08-09"), QString::fromUtf8(initialTitle), initialFeatures },
    };
    qDebug().noquote() << "[ChangelogManager] Initialized default changelog with" << m_changelog.size() << "versions";
}

// Searches from the front and returns a copy of the first match. Version 0.1.0 has two records, so
// asking for it gives the one titled as the initial release and not the one about persistent
// usernames; getChangelogBetween is the way to get both.
VersionChangelog ChangelogManager::getVersionChangelog(const AppVersion& version) const
{
    for (const VersionChangelog& record : m_changelog) {
        if (record.version.isSameVersion(version)) {
            return record;
        }
    }
    // Not an error: callers recognise an unknown version by the empty title and the empty list of
    // changes.
    return VersionChangelog();
}

// Filters the history by version and sorts a copy, leaving m_changelog untouched. From 0.0.3 to
// 0.0.5 the result is 0.0.5, then 0.0.4. Equal bounds, or a from that is newer than to, give an
// empty list, which the renderings turn into their "no changes" texts.
QList<VersionChangelog> ChangelogManager::getChangelogBetween(const AppVersion& from, const AppVersion& to) const
{
    QList<VersionChangelog> records;
    for (const VersionChangelog& record : m_changelog) {
        // The lower bound is left out because its notes belong to the version already installed;
        // the upper bound is included because it is the version being moved to.
        if (record.version.compare(from) > 0 && record.version.compare(to) <= 0) {
            records.append(record);
        }
    }
    // Stable, so records of one version keep their history order.
    std::stable_sort(records.begin(), records.end(), [](const VersionChangelog& left, const VersionChangelog& right) {
        // Strictly greater, so two records of one version compare as equivalent. With >= the
        // comparison would no longer be a strict weak ordering, which std::stable_sort requires.
        return left.version.compare(right.version) > 0;
    });
    return records;
}

// Matches the exact lowercase type names, so "Feature" would get the fallback colour. The HTML
// rendering puts the result straight into a style attribute, so each return value has to be a
// valid CSS colour.
QString ChangelogManager::getChangeTypeColor(const QString& type)
{
    if (type == QLatin1String("feature")) {
        return QStringLiteral("#4CAF50");
    }
    if (type == QLatin1String("improvement")) {
        return QStringLiteral("#2196F3");
    }
    if (type == QLatin1String("bugfix")) {
        return QStringLiteral("#FF9800");
    }
    if (type == QLatin1String("security")) {
        return QStringLiteral("#F44336");
    }
    if (type == QLatin1String("breaking")) {
        return QStringLiteral("#9C27B0");
    }
    // Neutral grey for types outside the known five, which ChangelogEntry allows.
    return QStringLiteral("#757575");
}

// A fixed list, separate from the history: a new record in initializeDefaultChangelog does not
// change it. The separator stands between items only, so the first item comes without a bullet and
// the caller has to supply that one.
QString ChangelogManager::getCurrentVersionFeatures()
{
    return QStringList {
        QStringLiteral("Real-time collaborative text editing"),
        QStringLiteral("Peer-to-peer network discovery"),
        QStringLiteral("Multiple connection modes (Local, Internet, P2P, Hybrid)"),
        QStringLiteral("Live text streaming with chat"),
        QStringLiteral("Automatic peer-to-peer updates"),
        QStringLiteral("Secure file transfer with integrity validation"),
        QStringLiteral("Multi-user text synchronization"),
        QStringLiteral("Stream viewer interface"),
        QStringLiteral("Comprehensive debug logging"),
    }
        .join(QStringLiteral("\n• "));
}

// The "• " in front of %1 is the bullet that getCurrentVersionFeatures leaves off its first item;
// the two must be changed together or the list starts unevenly.
QString ChangelogManager::getIntroScreenText()
{
    return QStringLiteral("ZirovaNet is a real-time collaborative text editor with peer-to-peer networking.\n\n"
                          "Key Features:\n• %1\n\n"
                          "ZirovaNet automatically discovers peers and synchronizes text in real-time. It supports "
                          "multiple networking modes and includes automatic update distribution via P2P file sharing.\n\n"
                          "Your text will be shared as you type!")
        .arg(getCurrentVersionFeatures());
}
