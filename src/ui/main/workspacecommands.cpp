/*
 * Carries out the user's commands to save, load and manage named workspace layouts, from modal
 * dialogs and from the tray. Each command first fetches the layout manager from the main window
 * and returns silently when there is none; storing and applying layouts is left to that manager.
 * The dialogs live on the stack, and their button handlers do the work while exec() blocks, which
 * is why they may capture locals by reference. Both save commands register the open windows before
 * they save, so that the manager knows them. Results are reported through message boxes or tray
 * messages, and successes are also logged.
 */
#include "ui/main/workspacecommands.h"

#include "core/asynclogger.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/tilemainwindow.h"
#include "ui/main/traycontroller.h"
#include "ui/main/workspacelayoutmanager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

void log(const QString& line)
{
    AsyncLogger::postIfRunning(line);
}

} // namespace

WorkspaceCommands::WorkspaceCommands(TileMainWindow* mainWindow, AccountPrompts* prompts, QObject* parent)
    : QObject(parent)
    , m_mainWindow(mainWindow)
    , m_prompts(prompts)
{ }

// Asked anew by each command instead of being stored, so a main window or manager that is missing
// shows up as null. Callers have to test the result.
WorkspaceLayoutManager* WorkspaceCommands::layouts() const
{
    return m_mainWindow ? m_mainWindow->layoutManager() : nullptr;
}

QString WorkspaceCommands::proposedLayoutName()
{
    // Month, day, hour and minute on a 24-hour clock: 5 March, 14:07 gives "Layout_0305_1407". Two
    // proposals in the same minute are equal, and so are those of the same minute in different
    // years; the overwrite question in the save dialog catches this.
    return QStringLiteral("Layout_%1")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("MMdd_hhmm")));
}

void WorkspaceCommands::saveCurrentWorkspace()
{
    WorkspaceLayoutManager* manager = layouts();
    if (!manager) {
        return;
    }
    QDialog dialog(m_mainWindow);
    dialog.setWindowTitle(QStringLiteral("Save Workspace Layout"));
    dialog.setMinimumSize(400, 300);
    auto* layout = new QVBoxLayout(&dialog);
    // Taken once, so that going back to the "create new" entry restores the same name even if the
    // minute has changed meanwhile.
    const QString proposal = proposedLayoutName();
    layout->addWidget(new QLabel(QStringLiteral("Layout name:"), &dialog));
    auto* nameEdit = new QLineEdit(proposal, &dialog);
    layout->addWidget(nameEdit);
    layout->addWidget(new QLabel(QStringLiteral("Or select existing layout to overwrite:"), &dialog));
    auto* existing = new QComboBox(&dialog);
    // Index 0 is reserved for a new layout. Both handlers below test for it, so the entry has to
    // stay first.
    existing->addItem(QStringLiteral("-- Create New Layout --"));
    // This list also serves the overwrite check when saving, so it shows the layouts as they were
    // when the dialog opened.
    const QStringList names = manager->getLayoutNames();
    existing->addItems(names);
    layout->addWidget(existing);
    layout->addWidget(new QLabel(QStringLiteral("Description (optional):"), &dialog));
    auto* description = new QPlainTextEdit(&dialog);
    description->setMaximumHeight(80);
    layout->addWidget(description);
    auto* makeDefault = new QCheckBox(QStringLiteral("Set as default layout"), &dialog);
    makeDefault->setChecked(true);
    layout->addWidget(makeDefault);
    auto* loadAfter = new QCheckBox(QStringLiteral("Load layout after saving"), &dialog);
    loadAfter->setChecked(true);
    layout->addWidget(loadAfter);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* save = new QPushButton(QStringLiteral("Save Layout"), &dialog);
    save->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #1e8449; color: white; font-weight: bold; "
                       "padding: 8px 16px; border-radius: 6px; }QPushButton:hover { background-color: "
                       "#229954; }"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    // Connected only after the entries were added, so filling the box does not trigger it. Every
    // change of the selection replaces what was typed as the name; the description is replaced
    // only if the manager still has the chosen layout, and cleared for a new one.
    connect(existing, &QComboBox::currentIndexChanged, &dialog, [=](int index) {
        if (index == 0) {
            nameEdit->setText(proposal);
            description->clear();
            return;
        }
        nameEdit->setText(existing->itemText(index));
        if (manager->hasLayout(existing->itemText(index))) {
            description->setPlainText(manager->getLayout(existing->itemText(index)).description);
        }
    });
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    // Capturing by reference is sound only because exec() runs in this same scope, while names,
    // manager and the dialog are still alive. Each early return below leaves the dialog open with
    // the input intact.
    connect(save, &QPushButton::clicked, &dialog, [&] {
        const QString name = nameEdit->text().trimmed();
        if (name.isEmpty()) {
            m_prompts->warning(
                &dialog, QStringLiteral("Invalid Name"), QStringLiteral("Please enter a layout name."));
            return;
        }
        // Asks only when the name was typed: with a stored layout "Work", typing "Work" under the
        // "create new" entry brings the question, while picking "Work" from the box counts as
        // consent. The comparison is case-sensitive, so "work" is a new name.
        if (names.contains(name) && existing->currentIndex() == 0
            && !m_prompts->question(&dialog, QStringLiteral("Overwrite Layout"),
                QStringLiteral("Layout '%1' already exists. Do you want to overwrite it?").arg(name))) {
            return;
        }
        // Comes before the save, so that open windows the manager does not yet know are filed in
        // time to be part of the layout.
        m_mainWindow->registerOpenWindows();
        // A failed save returns before the default is changed or anything is loaded, and the
        // dialog stays open for another try.
        if (!manager->saveCurrentLayout(name, description->toPlainText().trimmed())) {
            m_prompts->warning(&dialog, QStringLiteral("Save Failed"),
                QStringLiteral("Failed to save workspace layout '%1'.").arg(name));
            return;
        }
        log(QStringLiteral("Workspace layout saved: %1").arg(name));
        if (makeDefault->isChecked()) {
            manager->saveAsDefaultLayout(name);
            log(QStringLiteral("Set as default layout: %1").arg(name));
        } else if (loadAfter->isChecked()) {
            manager->loadLayout(name);
        }
        m_prompts->information(&dialog, QStringLiteral("Layout Saved"),
            QStringLiteral("Workspace layout '%1' has been saved successfully.").arg(name));
        dialog.accept();
    });
    // The result is not needed, since the save handler has done everything by the time it accepts;
    // Cancel simply changes nothing.
    dialog.exec();
}

void WorkspaceCommands::loadWorkspace()
{
    WorkspaceLayoutManager* manager = layouts();
    if (!manager) {
        return;
    }
    const QStringList names = manager->getLayoutNames();
    // Tested first, as the selection dialog would otherwise come up with an empty list.
    if (names.isEmpty()) {
        m_prompts->information(m_mainWindow, tr("No Layouts"), tr("No saved workspace layouts found."));
        return;
    }
    // indexOf() gives -1 when the current layout is not among the stored ones, and the lower bound
    // turns that into the first entry. With A, B and C stored, a current layout C preselects 2 and
    // an unknown one 0.
    const int current = std::max<int>(0, int(names.indexOf(manager->getCurrentLayoutName())));
    bool accepted = false;
    // The false makes the list read-only, so the name can only be one of the stored ones; accepted
    // tells Cancel apart from a choice.
    const QString name = QInputDialog::getItem(m_mainWindow, tr("Load Workspace Layout"),
        tr("Select layout to load:"), names, current, false, &accepted);
    if (!accepted || name.isEmpty()) {
        return;
    }
    if (manager->loadLayout(name)) {
        log(QStringLiteral("Workspace layout loaded: %1").arg(name));
        m_prompts->information(m_mainWindow, tr("Layout Loaded"),
            tr("Workspace layout '%1' has been loaded successfully.").arg(name));
    } else {
        m_prompts->warning(
            m_mainWindow, tr("Load Failed"), tr("Failed to load workspace layout '%1'.").arg(name));
    }
}

void WorkspaceCommands::manageWorkspaces()
{
    WorkspaceLayoutManager* manager = layouts();
    if (!manager) {
        return;
    }
    QDialog dialog(m_mainWindow);
    dialog.setWindowTitle(QStringLiteral("Manage Workspace Layouts"));
    dialog.setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Workspace Layouts:"), &dialog));
    auto* list = new QListWidget(&dialog);
    layout->addWidget(list);
    auto* buttons = new QHBoxLayout;
    auto* load = new QPushButton(QStringLiteral("Load"), &dialog);
    auto* remove = new QPushButton(QStringLiteral("Delete"), &dialog);
    auto* makeDefault = new QPushButton(QStringLiteral("Set as Default"), &dialog);
    auto* rename = new QPushButton(QStringLiteral("Rename"), &dialog);
    auto* close = new QPushButton(QStringLiteral("Close"), &dialog);
    // The four buttons that act on the selected layout sit at the left; the stretch after them
    // pushes Close to the right edge.
    for (QPushButton* button : { load, remove, makeDefault, rename }) {
        buttons->addWidget(button);
    }
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);

    // Rebuilds the list from the manager, which also drops the selection. The default layout is
    // set in bold either way; the tooltip and the green background of the current layout are added
    // only with details.
    const auto fill = [list, manager](bool details) {
        list->clear();
        for (const QString& name : manager->getLayoutNames()) {
            auto* item = new QListWidgetItem(name, list);
            // The name is kept as item data besides the text, and selectedName() reads the data;
            // code that changes a row has to update both.
            item->setData(Qt::UserRole, name);
            if (details) {
                const WorkspaceLayoutManager::WorkspaceLayout entry = manager->getLayout(name);
                item->setToolTip(
                    QStringLiteral("Name: %1\nDescription: %2\nCreated: %3\nLast Used: %4\nWindows: %5")
                        .arg(name, entry.description.isEmpty() ? QStringLiteral("None") : entry.description,
                            entry.created.toString(Qt::TextDate), entry.lastUsed.toString(Qt::TextDate))
                        .arg(entry.windows.size()));
                if (name == manager->getCurrentLayoutName()) {
                    item->setBackground(QColor(200, 255, 200));
                }
            }
            if (name == manager->getDefaultLayoutName()) {
                QFont font = item->font();
                font.setWeight(QFont::Bold);
                item->setFont(font);
            }
        }
    };
    fill(true);
    // An empty string means that no row is selected, and each handler below treats it as nothing
    // to do.
    const auto selectedName = [list]() -> QString {
        QListWidgetItem* item = list->currentItem();
        return item ? item->data(Qt::UserRole).toString() : QString();
    };
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(load, &QPushButton::clicked, &dialog, [&] {
        const QString name = selectedName();
        // Only a successful load closes the dialog; otherwise it stays open so another layout can
        // be picked.
        if (!name.isEmpty() && manager->loadLayout(name)) {
            log(QStringLiteral("Loaded layout: %1").arg(name));
            dialog.accept();
        }
    });
    connect(remove, &QPushButton::clicked, &dialog, [&] {
        const QString name = selectedName();
        // The empty name is tested first, so without a selection no question is shown.
        if (name.isEmpty()
            || !m_prompts->question(&dialog, QStringLiteral("Delete Layout"),
                QStringLiteral("Are you sure you want to delete layout '%1'?").arg(name))) {
            return;
        }
        if (manager->deleteLayout(name)) {
            // Deleting a QListWidgetItem also takes it out of its list, so no refill is needed. It
            // happens only after the manager has deleted the layout, which keeps the row when that
            // fails. The name was copied before and can still be logged.
            delete list->currentItem();
            log(QStringLiteral("Deleted layout: %1").arg(name));
        }
    });
    connect(makeDefault, &QPushButton::clicked, &dialog, [&] {
        const QString name = selectedName();
        if (name.isEmpty()) {
            return;
        }
        manager->saveAsDefaultLayout(name);
        log(QStringLiteral("Set default layout: %1").arg(name));
        // Refilled because the bold font has to move from the row of the former default to the new
        // one.
        fill(false);
    });
    connect(rename, &QPushButton::clicked, &dialog, [&] {
        const QString oldName = selectedName();
        if (oldName.isEmpty()) {
            return;
        }
        bool accepted = false;
        const QString newName = QInputDialog::getText(&dialog, QStringLiteral("Rename Layout"),
            QStringLiteral("New name:"), QLineEdit::Normal, oldName, &accepted);
        // Cancel, an empty name and an unchanged name all end here, so the manager is asked only
        // for a real change.
        if (!accepted || newName.isEmpty() || newName == oldName) {
            return;
        }
        if (manager->renameLayout(oldName, newName)) {
            // Text and item data change together; with the text alone, the next Load or Delete on
            // this row would still use the old name. The row keeps its place in the list.
            list->currentItem()->setText(newName);
            list->currentItem()->setData(Qt::UserRole, newName);
            log(QStringLiteral("Renamed layout: %1 -> %2").arg(oldName, newName));
        }
    });
    dialog.exec();
}

void WorkspaceCommands::loadDefaultLayoutFromTray()
{
    TrayController* tray = m_mainWindow ? m_mainWindow->tray() : nullptr;
    // Checked before the manager is fetched, so while a login dialog is up no layout is touched
    // and the user learns why, provided there is a tray to show it.
    if (m_mainWindow && m_mainWindow->isAuthDialogActive()) {
        if (tray) {
            tray->showMessage(
                tr("Authentication Required"), tr("Finish login before loading workspace layouts."));
        }
        return;
    }
    WorkspaceLayoutManager* manager = layouts();
    if (!manager) {
        return;
    }
    manager->loadDefaultLayout();
    log(QStringLiteral("Default layout loaded via system tray"));
    // The tray controller is optional; without one the command still does its work and only the
    // message is left out.
    if (tray) {
        tray->showMessage(tr("Layout Loaded"), tr("Default workspace layout has been loaded"));
    }
}

void WorkspaceCommands::saveCurrentLayoutFromTray()
{
    WorkspaceLayoutManager* manager = layouts();
    if (!manager) {
        return;
    }
    // The main window needs no test of its own here: layouts() returns null without one, and the
    // check above has then already returned.
    TrayController* tray = m_mainWindow->tray();
    m_mainWindow->registerOpenWindows();
    // The name is fixed, so each save from the tray overwrites the previous one without asking,
    // unlike the save dialog.
    const QString name = QLatin1String(WorkspaceLayoutStore::DefaultLayoutName);
    if (manager->saveCurrentLayout(name, QStringLiteral("Default workspace layout saved from system tray"))) {
        // Marks the layout just written as the default one. This is done only after a successful
        // save, so a failure leaves the previous choice of default as it was.
        manager->saveAsDefaultLayout(name);
        log(QStringLiteral("Current layout saved as default via system tray"));
        if (tray) {
            tray->showMessage(tr("Layout Saved"), tr("Current workspace layout saved as default"));
        }
        return;
    }
    // Reached only when the save failed; the tray message carries the warning icon to set it apart
    // from the success message.
    log(QStringLiteral("Failed to save current layout from system tray"));
    if (tray) {
        tray->showMessage(tr("Save Failed"), tr("Failed to save current layout"), QSystemTrayIcon::Warning);
    }
}
