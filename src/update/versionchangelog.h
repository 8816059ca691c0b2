#pragma once

#include "update/appversion.h"
#include "update/changelogentry.h"

#include <QList>
#include <QString>

// The release notes of one version: its date ("yyyy-MM-dd", may be empty), title and changes in
// the order they were added.
struct VersionChangelog
{
    AppVersion version;
    QString date;
    QString title;
    QList<ChangelogEntry> changes;
};
