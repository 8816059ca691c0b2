#pragma once

#include "ui/main/workspacelayoutrecord.h"

#include <QMap>
#include <QString>

class SecureSettingsManager;

// The three stored values of the workspace layouts, kept as plain entries of the application's
// settings: the whole set of layouts as one compact JSON text, the current layout's name and
// the default layout's name. The settings service given here never runs its key set-up, so
// the values are readable text, never encrypted.
class WorkspaceLayoutStore
{
public:
    static constexpr char StorageKeyPrefix[] = "workspace_layouts/";
    static constexpr char DefaultLayoutKey[] = "default_layout";
    static constexpr char CurrentLayoutKey[] = "current_layout";
    static constexpr char DefaultLayoutName[] = "Default";

    explicit WorkspaceLayoutStore(SecureSettingsManager* settings);

    static QString layoutStorageKey();

    // Writes the whole set, every time.
    void saveLayouts(const QMap<QString, WorkspaceLayoutRecord>& layouts);
    // Replaces *layouts with the stored set; an empty or unreadable text leaves it as it was.
    // Invalid layouts are skipped with a warning. Returns false only for unreadable text.
    bool loadLayouts(QMap<QString, WorkspaceLayoutRecord>* layouts) const;

    QString currentLayoutName() const;
    void setCurrentLayoutName(const QString& name);
    QString defaultLayoutName() const;
    void setDefaultLayoutName(const QString& name);

private:
    SecureSettingsManager* m_settings = nullptr;
};
