/*
 * Turns one release change into JSON under fixed member names; empty texts are kept.
 */
#include "update/changelogentry.h"

QJsonObject ChangelogEntry::toJson() const
{
    return QJsonObject {
        { QStringLiteral("type"), type },
        { QStringLiteral("description"), description },
        { QStringLiteral("details"), details },
        { QStringLiteral("isImportant"), isImportant },
    };
}
