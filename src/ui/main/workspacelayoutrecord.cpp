/*
 * Converts window and layout records to and from JSON and decides which of them are usable. A
 * layout nests its windows as objects under their keys, and each window converts itself. Reading
 * never fails: gaps turn into empty, zero or invalid values, so callers must check isValid on the
 * result before relying on it.
 */
#include "ui/main/workspacelayoutrecord.h"

#include <QJsonValue>

namespace {

// Layout times are stored to whole seconds, without milliseconds.
QString timeText(const QDateTime& time)
{
    return time.toString(Qt::ISODate);
}

// A value that is not a string reads as empty text, which gives an invalid time.
QDateTime timeFrom(const QJsonValue& value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODate);
}

} // namespace

// QRect counts as valid only with a width and height of at least 1. A negative x or y is accepted,
// as on a screen left of the primary one.
bool WorkspaceWindowRecord::isValid() const
{
    return !windowType.isEmpty() && geometry.isValid();
}

QJsonObject WorkspaceWindowRecord::toJson() const
{
    return QJsonObject { { QStringLiteral("windowType"), windowType }, { QStringLiteral("x"), geometry.x() },
        { QStringLiteral("y"), geometry.y() }, { QStringLiteral("width"), geometry.width() },
        { QStringLiteral("height"), geometry.height() }, { QStringLiteral("isVisible"), isVisible },
        { QStringLiteral("isMaximized"), isMaximized }, { QStringLiteral("isMinimized"), isMinimized },
        { QStringLiteral("extraData"), extraData } };
}

WorkspaceWindowRecord WorkspaceWindowRecord::fromJson(const QJsonObject& json)
{
    WorkspaceWindowRecord record;
    record.windowType = json.value(QStringLiteral("windowType")).toString();
    // Missing numbers give a 0 by 0 rectangle, which isValid rejects.
    record.geometry = QRect(json.value(QStringLiteral("x")).toInt(), json.value(QStringLiteral("y")).toInt(),
        json.value(QStringLiteral("width")).toInt(), json.value(QStringLiteral("height")).toInt());
    record.isVisible = json.value(QStringLiteral("isVisible")).toBool();
    record.isMaximized = json.value(QStringLiteral("isMaximized")).toBool();
    record.isMinimized = json.value(QStringLiteral("isMinimized")).toBool();
    record.extraData = json.value(QStringLiteral("extraData")).toObject();
    return record;
}

// One bad window rejects the whole layout: with three good windows and one of width 0 the result
// is false. saveCurrentLayout therefore filters windows before it asks.
bool WorkspaceLayoutRecord::isValid() const
{
    if (name.isEmpty() || !created.isValid() || !lastUsed.isValid() || windows.isEmpty()) {
        return false;
    }
    for (const WorkspaceWindowRecord& window : windows) {
        if (!window.isValid()) {
            return false;
        }
    }
    return true;
}

QJsonObject WorkspaceLayoutRecord::toJson() const
{
    QJsonObject windowObjects;
    for (auto it = windows.constBegin(); it != windows.constEnd(); ++it) {
        windowObjects.insert(it.key(), it.value().toJson());
    }
    return QJsonObject { { QStringLiteral("name"), name }, { QStringLiteral("description"), description },
        { QStringLiteral("created"), timeText(created) }, { QStringLiteral("lastUsed"), timeText(lastUsed) },
        { QStringLiteral("metadata"), metadata }, { QStringLiteral("windows"), windowObjects } };
}

WorkspaceLayoutRecord WorkspaceLayoutRecord::fromJson(const QJsonObject& json)
{
    WorkspaceLayoutRecord layout;
    layout.name = json.value(QStringLiteral("name")).toString();
    layout.description = json.value(QStringLiteral("description")).toString();
    // Overwrites the member's default of the current time, so a missing time shows up as invalid
    // instead of passing as now.
    layout.created = timeFrom(json.value(QStringLiteral("created")));
    layout.lastUsed = timeFrom(json.value(QStringLiteral("lastUsed")));
    layout.metadata = json.value(QStringLiteral("metadata")).toObject();
    const QJsonObject windowObjects = json.value(QStringLiteral("windows")).toObject();
    for (auto it = windowObjects.constBegin(); it != windowObjects.constEnd(); ++it) {
        // Bad windows are kept here, so that isValid sees them and turns the layout down.
        layout.windows.insert(it.key(), WorkspaceWindowRecord::fromJson(it.value().toObject()));
    }
    return layout;
}
