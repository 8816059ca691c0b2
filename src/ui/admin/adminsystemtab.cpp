/*
 * Runs the console's exports and release-key generation on worker threads and answers its smaller
 * menu commands directly. Both long jobs follow one path: check for an acting administrator, ask
 * the questions on the UI thread, start a worker, then report through a message and a signal when
 * its watcher finishes. A job given up before its worker starts emits no signal. Exports reach the
 * ledger only through a gated pointer entered on the worker, while key generation also holds a
 * flag that keeps a second run from starting.
 */
#include "ui/admin/adminsystemtab.h"

#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "platform/savedfile.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminledgertab.h"
#include "ui/admin/adminprompts.h"
#include "update/build/buildidentity.h"
#include "update/releasekeywriter.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <limits>
#include <memory>

namespace {

// Where the administrator's guide lives unless the deployment says otherwise.
const char* const s_guideKey = "admin/guide_url";
const char* const s_defaultGuide = "https://docs.zirovanet.org/admin-guide";

// Takes its own copy because it edits the text. The apostrophe goes in before the quoting, so it
// lands inside the quotes: =1+2 becomes "'=1+2", and a"b becomes "a""b". An empty text yields just
// the two quotes.
QString csvField(QString text)
{
    // Every field quoted; a leading formula sign is defused for spreadsheets.
    if (!text.isEmpty() && QStringLiteral("=+-@").contains(text.front())) {
        text.prepend(QLatin1Char('\''));
    }
    return QLatin1Char('"') + text.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

using Written = AdminSystemTab::Written;

// A failed write returns with ok still false, items at 0 and whatever error text the writer
// supplied; the item count is filled in only once the content is written.
Written writeWhole(const QString& path, const QByteArray& content, int items)
{
    Written written;
    if (!SavedFile::write(path, content, SavedFile::Access::Default, &written.error)) {
        return written;
    }
    written.ok = true;
    written.items = items;
    return written;
}

} // namespace

// The context's form must exist before this runs, since the buttons and the version label are set
// here. The two emergency slots still answer with a message if something other than their buttons
// calls them.
AdminSystemTab::AdminSystemTab(AdminConsoleContext& context, AdminLedgerTab& ledger, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_ledger(ledger)
{
    AdminConsoleForm* ui = m_context.ui();
    for (QPushButton* button : { ui->emergencyStopButton, ui->lockdownModeButton }) {
        button->setEnabled(false);
        button->setToolTip(QStringLiteral("Not available in this version: it would stop nothing on the network."));
    }
    ui->appVersionValue->setText(applicationVersion());
}

QString AdminSystemTab::applicationVersion()
{
    const BuildIdentity build = BuildIdentity::compiledIn();
    return QStringLiteral("%1.%2.%3").arg(build.major).arg(build.minor).arg(build.patch);
}

void AdminSystemTab::notAvailable(const QString& control)
{
    m_context.prompts()->information(m_context.window(), QStringLiteral("Not Available"),
        QStringLiteral("%1 is not available in this version of ZirovaNet. Nothing was stopped or changed.").arg(control));
}

void AdminSystemTab::onEmergencyStop()
{
    notAvailable(QStringLiteral("The emergency stop"));
}

void AdminSystemTab::onLockdownMode()
{
    notAvailable(QStringLiteral("Lockdown mode"));
}

// The work function runs on a worker thread, so it must not touch widgets or this object; it gets
// the opened ledger and the chosen path, and everything it has to say goes into the returned
// Written.
void AdminSystemTab::runExport(const QString& title, const QString& proposed, const QString& filter,
    const QString& noun, std::function<Written(BlockchainStorage&, const QString&)> work)
{
    // Checked before the file dialog, so nobody is asked for a path when no store or no acting
    // administrator is there.
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    if (store.isNull() || m_context.actingAdministrator().userId.isEmpty()) {
        return;
    }
    const QString path = m_context.prompts()->saveFileName(m_context.window(), title, proposed, filter);
    if (path.isEmpty()) {
        return;
    }
    auto* watcher = new QFutureWatcher<Written>(this);
    // Connected before the future is set, so even a very quick export cannot finish unnoticed.
    // With this as the context object, the handler runs on the tab's thread and is dropped if the
    // tab is destroyed first.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, path, noun] {
        watcher->deleteLater();
        const Written written = watcher->result();
        if (written.ok) {
            // Noun and path are substituted in one call, so a percent sign followed by a digit in
            // the path is not taken for another placeholder.
            m_context.showSuccessMessage(QStringLiteral("%1 %2 exported to %3").arg(written.items).arg(noun, path));
        } else {
            m_context.showErrorMessage(QStringLiteral("Export Failed"), written.error);
        }
        Q_EMIT exportFinished(written.ok);
    });
    watcher->setFuture(QtConcurrent::run([store, path, work]() {
        // The entered ledger is held until the work returns. If entering fails, the work is not
        // called and the default Written reports failure.
        const auto ledger = store.enter();
        return ledger ? work(*ledger, path) : Written();
    }));
}

void AdminSystemTab::onExportUsers()
{
    runExport(QStringLiteral("Export Users"), QStringLiteral("users_export.csv"), QStringLiteral("CSV Files (*.csv)"),
        QStringLiteral("users"), [](BlockchainStorage& store, const QString& path) {
            // Public fields only: no keys, hashes or credentials leave the node this way.
            QByteArray content(
                "user_id,username,display_name,status,verified,admin,banned,ban_reason,registered,last_seen\n");
            const QList<GlobalIdentity> users = store.getAllUsers(std::numeric_limits<int>::max(), 0);
            for (const GlobalIdentity& user : users) {
                // These ten values must stay in the order of the header line above. Flags are
                // written as 0 or 1 and times as ISO dates in UTC, which need no quoting; a
                // timestamp of 0 comes out as 1970-01-01T00:00:00Z.
                const QStringList fields { csvField(user.userId), csvField(user.username), csvField(user.displayName),
                    csvField(user.status), user.isVerified ? QStringLiteral("1") : QStringLiteral("0"),
                    user.isZirovaNetAdmin ? QStringLiteral("1") : QStringLiteral("0"),
                    user.isBanned ? QStringLiteral("1") : QStringLiteral("0"), csvField(user.banReason),
                    QDateTime::fromMSecsSinceEpoch(user.registrationTimestamp, Qt::UTC).toString(Qt::ISODate),
                    QDateTime::fromMSecsSinceEpoch(user.lastSeen, Qt::UTC).toString(Qt::ISODate) };
                content += fields.join(QLatin1Char(',')).toUtf8() + '\n';
            }
            // The count is the number of identities, without the header line, and appears in the
            // success message.
            return writeWhole(path, content, int(users.size()));
        });
}

void AdminSystemTab::onExportChain()
{
    runExport(QStringLiteral("Export Blockchain"), QStringLiteral("blockchain_export.json"),
        QStringLiteral("JSON Files (*.json)"), QStringLiteral("blocks"), [](BlockchainStorage& store, const QString& path) {
            QJsonArray blocks;
            const quint64 height = store.getBlockchainHeight();
            // The height is itself a block number, so the loop includes it: height 2 reads blocks
            // 0, 1 and 2.
            for (quint64 number = 0; number <= height; ++number) {
                // The unique_ptr takes over the returned block and frees it at the end of each
                // round, so only the JSON form of the chain accumulates.
                std::unique_ptr<ZirovaBlockchain::ZirovaBlock> block(store.getBlockByNumber(number));
                // A number without a block is left out of the array, so the reported count can be
                // lower than height + 1.
                if (block) {
                    blocks.append(store.blockToJson(block.get()));
                }
            }
            const QJsonObject document { { QStringLiteral("exportedAt"),
                                             QDateTime::currentDateTimeUtc().toString(Qt::ISODate) },
                { QStringLiteral("blocks"), blocks } };
            return writeWhole(path, QJsonDocument(document).toJson(QJsonDocument::Indented), int(blocks.size()));
        });
}

void AdminSystemTab::onRunDiagnostics()
{
    // The diagnostics this console has are the ledger's.
    m_ledger.onDiagnoseBlockchain();
}

void AdminSystemTab::onShowAdminGuide()
{
    // A value stored under the guide key replaces the default address, without a rebuild.
    QDesktopServices::openUrl(QUrl(QSettings().value(QLatin1String(s_guideKey), QLatin1String(s_defaultGuide)).toString()));
}

void AdminSystemTab::onShowAbout()
{
    // qVersion() names the Qt library loaded at run time, which can differ from the one the
    // console was compiled against.
    m_context.prompts()->information(m_context.window(), QStringLiteral("About ZirovaNet Admin"),
        QStringLiteral("ZirovaNet Admin Console v%1\n\nAdministrative interface for the ZirovaNet peer-to-peer "
                       "network.\n\nFeatures:\n• User management and permissions\n• Password resets\n• Ledger "
                       "monitoring, checks and repairs\n• Network oversight and announcements\n• Validators of the "
                       "proof-of-authority consensus\n\nBuilt with Qt %2.")
            .arg(applicationVersion(), QString::fromLatin1(qVersion())));
}

// Confirmation, folder and passphrase are asked in that order, and leaving any of them ends the
// run with nothing changed. Only then are the flag set and the button disabled, so the early
// returns have nothing to undo.
void AdminSystemTab::onGenerateReleaseKeys()
{
    if (m_generating || m_context.actingAdministrator().userId.isEmpty()) {
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Generate Release Keys"),
            QStringLiteral("This will generate TWO cryptographic key pairs:\n- DEV keys (for Debug builds)\n- RELEASE "
                           "keys (for production builds)\n\nThe PRIVATE keys must be kept EXTREMELY secure.\nAnyone "
                           "with access can sign malicious updates. They are written encrypted with a passphrase you "
                           "choose, into a private folder you choose (keep it off this machine).\n\nContinue?"))) {
        return;
    }
    const QString parent = m_context.prompts()->existingFolder(m_context.window(), QStringLiteral("Folder for the Release Keys"));
    if (parent.isEmpty()) {
        return;
    }
    bool accepted = false;
    QString passphrase = m_context.prompts()->newPassphrase(m_context.window(), QStringLiteral("Generate Release Keys"),
        QStringLiteral("Passphrase that protects both private keys:"), &accepted);
    // An empty passphrase counts as giving up, because it is what protects the private keys on
    // disk.
    if (!accepted || passphrase.isEmpty()) {
        return;
    }
    m_generating = true;
    m_context.ui()->generateKeysButton->setEnabled(false);
    m_context.showStatus(QStringLiteral("Generating release keys..."));
    // The keys get a subfolder of their own: choosing /media/stick leads to
    // /media/stick/release_keys.
    const QString folder = QDir(parent).filePath(QStringLiteral("release_keys"));
    auto* watcher = new QFutureWatcher<ReleaseKeyWriter::Result>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Flag and button are restored before the result is looked at, so a failed run can be
        // tried again.
        m_generating = false;
        m_context.ui()->generateKeysButton->setEnabled(true);
        const ReleaseKeyWriter::Result result = watcher->result();
        // Exactly two pairs are required because both are read by position below: 0 is the dev
        // pair and 1 the release pair, the order in which they are requested from the writer.
        if (!result.ok || result.keys.size() != 2) {
            m_context.showStatus(QStringLiteral("Release key generation failed."), 5000);
            qCritical() << "[ZirovaNetAdminWindow] Key generation error:" << result.error;
            m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Failed to generate release keys:\n%1").arg(result.error));
            Q_EMIT releaseKeysFinished(false);
            return;
        }
        m_context.showStatus(QStringLiteral("Release keys generated successfully!"), 5000);
        // The dialog is modal, so when it is shown, releaseKeysFinished(true) is emitted only
        // after the administrator closes it.
        showReleaseKeys(result.folder, result.keys.at(0).publicKey, result.keys.at(1).publicKey);
        qDebug() << "[ZirovaNetAdminWindow] Release keys generated successfully";
        Q_EMIT releaseKeysFinished(true);
    });
    // The factory runs here on the UI thread and must return a new writer each time, since the
    // worker takes ownership and deletes it.
    ReleaseKeyWriter* writer = keyWriterFactory ? keyWriterFactory() : new ReleaseKeyWriter();
    // The lambda is mutable so that it can overwrite its captured passphrase once the keys are
    // written.
    watcher->setFuture(QtConcurrent::run([writer, folder, passphrase]() mutable {
        std::unique_ptr<ReleaseKeyWriter> owned(writer);
        const ReleaseKeyWriter::Result result = owned->generateAndWrite(folder,
            { { QStringLiteral("dev"), QStringLiteral("zirovanet-dev"), QStringLiteral("DEV") },
                { QStringLiteral("release"), QStringLiteral("zadadevar-izedidaz"), QStringLiteral("RELEASE") } },
            passphrase);
        passphrase.fill(QChar(u'\0'));
        return result;
    }));
    // The fill gives this variable a buffer of its own if it still shares one with the lambda, so
    // the worker's passphrase keeps its value until it has been used.
    passphrase.fill(QChar(u'\0'));
}

// Receives the public keys only; the private ones are mentioned by file name. The dialog lives on
// the stack and owns its child widgets, so everything is gone when the method returns.
void AdminSystemTab::showReleaseKeys(const QString& folder, const QString& devKey, const QString& releaseKey)
{
    if (!showKeysDialog) {
        return;
    }
    QDialog dialog(m_context.window());
    dialog.setWindowTitle(QStringLiteral("Release Keys Generated"));
    dialog.setMinimumWidth(700);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Key pairs generated successfully!\n\nLocation: %1\n\nGenerated files:\n"
                                                "  • dev_private.key (encrypted, keep secure!)\n  • dev_public.key\n"
                                                "  • release_private.key (encrypted, keep VERY secure!)\n  • release_public.key")
                                     .arg(QDir::toNativeSeparators(folder)),
        &dialog));
    // Builds one titled box with a read-only key and its copy button. It may hold the dialog by
    // reference because it is called only within this method.
    const auto keyGroup = [&dialog, layout](const QString& title, const QString& key, const QString& button, const QString& copied) {
        auto* group = new QGroupBox(title, &dialog);
        auto* groupLayout = new QVBoxLayout(group);
        auto* text = new QTextEdit(group);
        text->setReadOnly(true);
        text->setMaximumHeight(120);
        text->setPlainText(key);
        groupLayout->addWidget(text);
        auto* copy = new QPushButton(button, group);
        // Key and message are captured by value: the click comes during exec(), after the call
        // that passed them, and its temporary texts, have ended.
        QObject::connect(copy, &QPushButton::clicked, group, [key, copied] {
            QGuiApplication::clipboard()->setText(key);
            QMessageBox::information(nullptr, QStringLiteral("Copied"), copied);
        });
        groupLayout->addWidget(copy);
        layout->addWidget(group);
    };
    keyGroup(QStringLiteral("DEV_PUBLIC_KEY (for Debug builds)"), devKey, QStringLiteral("Copy DEV Key to Clipboard"),
        QStringLiteral("DEV public key copied to clipboard!"));
    keyGroup(QStringLiteral("RELEASE_PUBLIC_KEY (for Release builds)"), releaseKey,
        QStringLiteral("Copy RELEASE Key to Clipboard"), QStringLiteral("RELEASE public key copied to clipboard!"));
    auto* steps = new QLabel(QStringLiteral("\n<b>NEXT STEPS:</b><br>1. Click the copy buttons above<br>2. Set the release "
                                            "public key setting of your deployment to the copied release key<br>3. Move "
                                            "the encrypted private key files to offline storage<br>4. Sign releases with "
                                            "zirova-release and the release private key"),
        &dialog);
    steps->setTextFormat(Qt::RichText);
    layout->addWidget(steps);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.exec();
}
