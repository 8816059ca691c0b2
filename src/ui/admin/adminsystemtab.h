#pragma once

#include <QObject>
#include <QString>

#include <functional>

class AdminConsoleContext;
class AdminLedgerTab;
class BlockchainStorage;
class ReleaseKeyWriter;

// The System tab and the console's menu entries that belong to no tab: the emergency controls
// (shown as not available: this version has no network-wide stop, and the console claims no
// effect it lacks), the exports (real files, written whole or not at all), diagnostics, the
// guide, the about box and the release-key generator.
class AdminSystemTab : public QObject
{
    Q_OBJECT

public:
    // What an export wrote.
    struct Written
    {
        bool ok = false;
        QString error;
        int items = 0;
    };

    AdminSystemTab(AdminConsoleContext& context, AdminLedgerTab& ledger, QObject* parent = nullptr);

    static QString applicationVersion();

    // Makes the key writer for one generation (a plain one unless set; tests use fixture keys).
    std::function<ReleaseKeyWriter*()> keyWriterFactory;
    // Whether the result dialog is shown (tests read the files instead).
    bool showKeysDialog = true;

public Q_SLOTS:
    void onEmergencyStop();
    void onLockdownMode();
    void onExportUsers();
    void onExportChain();
    void onExportBlockchain() { onExportChain(); }
    void onRunDiagnostics();
    void onShowAdminGuide();
    void onShowAbout();
    void onGenerateReleaseKeys();

Q_SIGNALS:
    void exportFinished(bool ok);
    void releaseKeysFinished(bool ok);

private:
    // Asks for the file, then writes it with work on a worker, whole or not at all.
    void runExport(const QString& title, const QString& proposed, const QString& filter, const QString& noun,
        std::function<Written(BlockchainStorage&, const QString&)> work);
    void notAvailable(const QString& control);
    void showReleaseKeys(const QString& folder, const QString& devKey, const QString& releaseKey);

    AdminConsoleContext& m_context;
    AdminLedgerTab& m_ledger;
    bool m_generating = false;
};
