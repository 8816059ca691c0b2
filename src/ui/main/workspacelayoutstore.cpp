/*
 * Moves the layout set and the two layout names between memory and the settings service. The set
 * travels as one JSON object keyed by layout name, while the names are separate entries, so
 * switching layouts does not rewrite the set. Nothing is cached, so each call goes to the service.
 */
#include "ui/main/workspacelayoutstore.h"

#include "core/securesettingsmanager.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

WorkspaceLayoutStore::WorkspaceLayoutStore(SecureSettingsManager* settings)
    : m_settings(settings)
{ }

// Gives "workspace_layouts/all_layouts"; the two name entries do not carry this prefix.
QString WorkspaceLayoutStore::layoutStorageKey()
{
    return QLatin1String(StorageKeyPrefix) + QLatin1String("all_layouts");
}

void WorkspaceLayoutStore::saveLayouts(const QMap<QString, WorkspaceLayoutRecord>& layouts)
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Saving" << layouts.size() << "layouts to storage";
    QJsonObject document;
    for (auto it = layouts.constBegin(); it != layouts.constEnd(); ++it) {
        document.insert(it.key(), it.value().toJson());
    }
    const QString text = QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
    m_settings->setSecureValue(layoutStorageKey(), text);
}

bool WorkspaceLayoutStore::loadLayouts(QMap<QString, WorkspaceLayoutRecord>* layouts) const
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Loading layouts from storage";
    const QString text = m_settings->getSecureValue(layoutStorageKey(), QString()).toString();
    if (text.isEmpty()) {
        qDebug().noquote() << "[WorkspaceLayoutManager] No stored layouts found";
        // Nothing stored yet is the normal first start and counts as success.
        return true;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Failed to parse stored layouts:"
                             << error.errorString();
        return false;
    }
    // Cleared only after the text has parsed, so a parse error leaves the caller's map untouched.
    layouts->clear();
    const QJsonObject stored = document.object();
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        const WorkspaceLayoutRecord layout = WorkspaceLayoutRecord::fromJson(it.value().toObject());
        if (!layout.isValid()) {
            qWarning().noquote() << "[WorkspaceLayoutManager] Skipping invalid layout:" << it.key();
            continue;
        }
        // The key of the JSON object decides the layout's name in the map, not the name inside the
        // record.
        layouts->insert(it.key(), layout);
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Loaded" << layouts->size() << "layouts from storage";
    return true;
}

QString WorkspaceLayoutStore::currentLayoutName() const
{
    return m_settings->getSecureValue(QLatin1String(CurrentLayoutKey), QString()).toString();
}

void WorkspaceLayoutStore::setCurrentLayoutName(const QString& name)
{
    m_settings->setSecureValue(QLatin1String(CurrentLayoutKey), name);
}

// Passes "Default" as the fallback value, whether or not such a layout exists, so the manager
// checks its map before loading it. The current name falls back to empty instead.
QString WorkspaceLayoutStore::defaultLayoutName() const
{
    return m_settings->getSecureValue(QLatin1String(DefaultLayoutKey), QLatin1String(DefaultLayoutName))
        .toString();
}

void WorkspaceLayoutStore::setDefaultLayoutName(const QString& name)
{
    m_settings->setSecureValue(QLatin1String(DefaultLayoutKey), name);
}
