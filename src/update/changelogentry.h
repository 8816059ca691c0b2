#pragma once

#include <QJsonObject>
#include <QString>

// One change of a release: its type ("feature", "improvement", "bugfix", "security",
// "breaking"; other texts are kept as they are), a summary, details and an importance mark.
struct ChangelogEntry
{
    QString type;
    QString description;
    QString details;
    bool isImportant = false;

    QJsonObject toJson() const;
};
