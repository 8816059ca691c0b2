// Text, HTML and summary renderings of the release history between two versions.
#include "update/changelogmanager.h"

#include <QMap>

namespace {

// Sets the order of the sections in both the text and the HTML rendering, and also which types
// appear there: a change whose type is missing from this list is grouped by groupsOf but not
// printed. A new type has to be added here as well as in getChangeTypeColor.
const QStringList& typeOrder()
{
    static const QStringList order = { QStringLiteral("feature"), QStringLiteral("improvement"),
        QStringLiteral("bugfix"), QStringLiteral("security"), QStringLiteral("breaking") };
    return order;
}

// Changes of one type keep their order from the record. The map itself sorts its keys
// alphabetically, which would put "breaking" first, so the renderings walk typeOrder() and look
// each group up.
QMap<QString, QList<ChangelogEntry>> groupsOf(const VersionChangelog& record)
{
    QMap<QString, QList<ChangelogEntry>> groups;
    for (const ChangelogEntry& change : record.changes) {
        groups[change.type].append(change);
    }
    return groups;
}

// Starts with a space so that it can be appended directly to a description.
QString importanceMark(const ChangelogEntry& change)
{
    return change.isImportant ? QStringLiteral(" (important)") : QString();
}

} // namespace

// Prints a heading, then each record with its changes grouped by type. Details are left out here;
// the HTML rendering shows them.
QString ChangelogManager::generateChangelogText(const AppVersion& from, const AppVersion& to) const
{
    const QList<VersionChangelog> records = getChangelogBetween(from, to);
    if (records.isEmpty()) {
        return QStringLiteral("No changes found between versions.");
    }
    QString text = QStringLiteral("Changes from v%1 to v%2:\n\n").arg(from.toString(), to.toString());
    for (const VersionChangelog& record : records) {
        text += QStringLiteral("Version %1 (%2)\n").arg(record.version.toString(), record.date);
        text += record.title + QStringLiteral("\n\n");
        const auto groups = groupsOf(record);
        for (const QString& type : typeOrder()) {
            // value() gives an empty list for an absent type without adding it to the map, and the
            // check below then drops the heading of an empty section.
            const QList<ChangelogEntry> changes = groups.value(type);
            if (changes.isEmpty()) {
                continue;
            }
            text += type.toUpper() + QStringLiteral(":\n");
            for (const ChangelogEntry& change : changes) {
                text += QStringLiteral("  • ") + change.description + importanceMark(change) + QLatin1Char('\n');
            }
            text += QLatin1Char('\n');
        }
    }
    return text;
}

// Follows the structure of generateChangelogText and adds colours and details. Titles,
// descriptions and details go in as they stand, so the history has to be written as HTML text: a
// "<" or "&" in it would be read as markup.
QString ChangelogManager::generateHtmlChangelog(const AppVersion& from, const AppVersion& to) const
{
    const QList<VersionChangelog> records = getChangelogBetween(from, to);
    if (records.isEmpty()) {
        return QStringLiteral("<p>No changes found between versions.</p>");
    }
    QString html = QStringLiteral("<h2>Changes from v%1 to v%2</h2>").arg(from.toString(), to.toString());
    for (const VersionChangelog& record : records) {
        html += QStringLiteral("<h3>Version ") + record.version.toString() + QStringLiteral(" <small>(") + record.date
            + QStringLiteral(")</small></h3>");
        html += QStringLiteral("<p><strong>") + record.title + QStringLiteral("</strong></p>");
        const auto groups = groupsOf(record);
        for (const QString& type : typeOrder()) {
            const QList<ChangelogEntry> changes = groups.value(type);
            if (changes.isEmpty()) {
                continue;
            }
            html += QStringLiteral("<h4 style=\"color: ") + getChangeTypeColor(type) + QStringLiteral(";\">")
                + type.toUpper() + QStringLiteral("</h4><ul>");
            for (const ChangelogEntry& change : changes) {
                html += QStringLiteral("<li><strong>") + change.description + QStringLiteral("</strong>")
                    + importanceMark(change);
                // Without this check a change that has no details would end in a blank line.
                if (!change.details.isEmpty()) {
                    html += QStringLiteral("<br><small>") + change.details + QStringLiteral("</small>");
                }
                html += QStringLiteral("</li>");
            }
            html += QStringLiteral("</ul>");
        }
    }
    return html;
}

QString ChangelogManager::getUpdateSummary(const AppVersion& from, const AppVersion& to) const
{
    const QList<VersionChangelog> records = getChangelogBetween(from, to);
    if (records.isEmpty()) {
        return QStringLiteral("No significant changes.");
    }
    QStringList titles;
    int features = 0;
    int improvements = 0;
    int fixes = 0;
    for (const VersionChangelog& record : records) {
        titles.append(record.title);
        for (const ChangelogEntry& change : record.changes) {
            // The comparison adds 1 when true and 0 when false.
            features += change.type == QLatin1String("feature");
            improvements += change.type == QLatin1String("improvement");
            fixes += change.type == QLatin1String("bugfix");
        }
    }
    // The arg() calls apply to the second literal alone, so a percent sign in a title is not taken
    // for a placeholder.
    return titles.join(QStringLiteral("; "))
        + QStringLiteral("\n\nUpdate Summary: %1 new features, %2 improvements, %3 bug fixes")
              .arg(features)
              .arg(improvements)
              .arg(fixes);
}
