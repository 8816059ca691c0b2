#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QRect>
#include <QString>

// Where one top-level window was: its client rectangle, whether it was shown, maximised or
// minimised, and for a QMainWindow the toolkit's own geometry and state bytes.
struct WorkspaceWindowRecord
{
    QString windowType;
    QRect geometry;
    bool isVisible = false;
    bool isMaximized = false;
    bool isMinimized = false;
    // "windowGeometry" and "windowState" (Base64) for a QMainWindow; empty otherwise.
    QJsonObject extraData;

    bool isValid() const;
    QJsonObject toJson() const;
    // Tolerates gaps: missing numbers read as 0, missing flags as false.
    static WorkspaceWindowRecord fromJson(const QJsonObject& json);
};

// One named snapshot of the workspace's windows, keyed by window key.
struct WorkspaceLayoutRecord
{
    QString name;
    QString description;
    QDateTime created = QDateTime::currentDateTime();
    QDateTime lastUsed = QDateTime::currentDateTime();
    QMap<QString, WorkspaceWindowRecord> windows;
    // Carried through storage unchanged.
    QJsonObject metadata;

    // A name, two valid times and at least one window, every window valid.
    bool isValid() const;
    QJsonObject toJson() const;
    // Absent or unreadable times come back invalid, which makes the layout invalid.
    static WorkspaceLayoutRecord fromJson(const QJsonObject& json);
};
