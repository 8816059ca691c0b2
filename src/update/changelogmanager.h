#pragma once

#include "update/appversion.h"
#include "update/versionchangelog.h"

#include <QList>
#include <QObject>
#include <QString>

// The built-in release history and what can be asked of it: one version's notes, the notes
// between two versions (newest first), the icon and colour of a change type, and renderings as
// plain text, HTML and a summary (changelogmanager_rendering.cpp).
class ChangelogManager : public QObject
{
    Q_OBJECT

public:
    explicit ChangelogManager(QObject* parent = nullptr);

    // Replaces the history with the built-in one.
    void initializeDefaultChangelog();
    // A default record (empty title, no changes) when the version has none.
    VersionChangelog getVersionChangelog(const AppVersion& version) const;
    // Records newer than from and not newer than to, newest first.
    QList<VersionChangelog> getChangelogBetween(const AppVersion& from, const AppVersion& to) const;
    static QString getChangeTypeColor(const QString& type);
    static QString getCurrentVersionFeatures();
    static QString getIntroScreenText();

    // ---- renderings (changelogmanager_rendering.cpp) ----
    QString generateChangelogText(const AppVersion& from, const AppVersion& to) const;
    QString generateHtmlChangelog(const AppVersion& from, const AppVersion& to) const;
    QString getUpdateSummary(const AppVersion& from, const AppVersion& to) const;

private:
    QList<VersionChangelog> m_changelog;
};
