#pragma once

#include "core/datapathmanager.h"

#include <QMap>
#include <QWidget>

#include <functional>

class AccountPrompts;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// The "Storage" page of the preferences window: one box per data location of the data-path
// registry with its current directory, whether it is the default, and buttons to choose
// another directory or return to the default. A chosen directory must exist and be writable;
// for the private locations (keys, encrypted settings) the page warns when other users could
// read it. Changes take effect at the next start; existing files are not moved.
class StoragePreferencesPage : public QWidget
{
    Q_OBJECT

public:
    struct RowWidgets
    {
        QLineEdit* pathEdit = nullptr;
        QPushButton* browseButton = nullptr;
        QPushButton* resetButton = nullptr;
        QLabel* statusLabel = nullptr;
    };

    // Asks for a directory: (parent, caption, start directory); empty when cancelled.
    using DirectoryChooser = std::function<QString(QWidget*, const QString&, const QString&)>;

    explicit StoragePreferencesPage(QWidget* parent = nullptr, AccountPrompts* prompts = nullptr);
    ~StoragePreferencesPage() override;

    void refreshPage();
    // The platform's directory dialog unless set (tests answer for the user).
    void setDirectoryChooser(DirectoryChooser chooser);
    RowWidgets row(DataPathManager::PathKey key) const { return m_rows.value(key); }
    QPushButton* resetAllButton() const { return m_resetAllButton; }

    // Why a directory cannot hold a location (a sentence), or empty when it can.
    static QString unusableReason(const QString& directory);
    // Whether users other than the owner may read or enter the directory.
    static bool readableByOthers(const QString& directory);

public Q_SLOTS:
    void onBrowse(DataPathManager::PathKey key);
    void onReset(DataPathManager::PathKey key);

Q_SIGNALS:
    void settingsChanged();

private:
    void buildUi();
    void populateRow(DataPathManager::PathKey key);
    void resetAll();

    QMap<DataPathManager::PathKey, RowWidgets> m_rows;
    QVBoxLayout* m_pageLayout = nullptr;
    QPushButton* m_resetAllButton = nullptr;
    AccountPrompts* m_prompts = nullptr;
    DirectoryChooser m_chooser;
};
