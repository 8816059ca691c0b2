/*
 * Flattens the pageList arrays of several JSON answers into one list, duplicates kept.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

// The page names that page-list answers hold, in order.
inline QStringList listedPageNames(const QList<QJsonObject>& answers)
{
    QStringList names;
    for (const QJsonObject& answer : answers) {
        // An answer without a pageList array adds nothing.
        for (const QJsonValue& entry : answer.value(QStringLiteral("pageList")).toArray()) {
            // An entry lacking a name still adds an empty string.
            names.append(entry.toObject().value(QStringLiteral("name")).toString());
        }
    }
    return names;
}
