/*
 * Creates, deletes, exports and imports the user's pages through the content manager and the
 * prompts. Creating and importing store a page first and then rebuild the list from the store;
 * deleting removes the page and forgets the editor's state before the rebuild, since the rebuild
 * begins by saving pending edits. Export reads the page back from the store and writes the file on
 * a worker thread. The user is told through prompts or the status bar how a creation, export or
 * import went.
 */
#include "ui/pages/pageswindow.h"

#include "content/contentmanager.h"
#include "content/htmlsanitizer.h"
#include "content/pageattachmentmanager.h"
#include "platform/savedfile.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/richtexteditor.h"

#include "ui_pageswindow.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStatusBar>
#include <QtConcurrent>

namespace {

// Uses the milliseconds since 1970, as in "page_1700000000000". Two calls within one millisecond
// give the same id, so callers look in the store before they use it.
QString newPageId()
{
    return QStringLiteral("page_%1").arg(QDateTime::currentMSecsSinceEpoch());
}

// The text of a key, or empty when it is absent or no text.
QString textOf(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

void PagesWindow::createNewPage()
{
    bool accepted = false;
    const QString name
        = prompts().textWithDefault(this, tr("New Page"), tr("Enter page name:"), QString(), &accepted);
    if (!accepted || name.isEmpty()) {
        return;
    }
    // The open page keeps its edits before the list is rebuilt.
    savePendingEdits();
    QString pageId = newPageId();
    // An empty object means the id is free. Otherwise a number from 0 to 9998 is added, as in
    // "page_1700000000000_4821".
    if (m_contentManager && !m_contentManager->loadUserPageData(pageId).isEmpty()) {
        pageId += QStringLiteral("_%1").arg(QRandomGenerator::global()->bounded(9999));
    }
    // The name is text, not markup, in the page's first heading. No sample sentence follows it:
    // a hint that became page text would have to be deleted by hand, so the hint goes to the
    // status bar.
    const QString content = QStringLiteral("<h1>%1</h1><p><br></p>").arg(name.toHtmlEscaped());
    if (m_contentManager
        && !m_contentManager->saveUserPage(pageId, name, content, QStringLiteral("html"), QJsonArray())) {
        prompts().warning(
            this, tr("New Page"), tr("The page '%1' could not be created in the page store.").arg(name));
        return;
    }
    // The list must be rebuilt first, because selectPage() finds nothing but listed rows.
    // Selecting the row then loads the new page into the editor.
    refreshPageList();
    selectPage(pageId);
    statusBar()->showMessage(tr("Page '%1' created: start writing below its heading.").arg(name), 5000);
    Q_EMIT pageChanged();
}

void PagesWindow::deletePage()
{
    const QListWidgetItem* item = m_ui->pageList->currentItem();
    if (!item) {
        return;
    }
    // Id and name are copied before the list is rebuilt, which destroys the item.
    const QString pageId = item->data(Qt::UserRole).toString();
    const QString name = currentItemName();
    if (!prompts().question(
            this, tr("Delete Page"), tr("Are you sure you want to delete the page '%1'?").arg(name))) {
        return;
    }
    if (m_contentManager) {
        m_contentManager->deleteUserPage(pageId);
        // The page's files go with it: nothing else refers to them.
        if (m_attachmentManager && m_contentManager->loadUserPageData(pageId).isEmpty()) {
            m_attachmentManager->removeAllAttachments(pageId);
        }
    }
    // The flag and the id must be reset before refreshPageList(): it starts with
    // savePendingEdits(), which would otherwise write the deleted page back into the store.
    m_hasUnsavedChanges = false;
    m_autoSaveTimer->stop();
    m_maxTypingTimer->stop();
    m_currentPageId.clear();
    m_editor->clear();
    m_ui->editorLabel->setText(tr("Select a page to edit or create a new one"));
    refreshPageList();
    updateButtonStates();
    Q_EMIT pageChanged();
}

void PagesWindow::exportPage()
{
    if (!m_ui->pageList->currentItem()) {
        prompts().information(this, tr("Export Page"), tr("Please select a page to export first."));
        return;
    }
    const QString pageId = m_ui->pageList->currentItem()->data(Qt::UserRole).toString();
    const QString name = currentItemName();
    if (!m_contentManager) {
        return;
    }
    // The export holds what was typed up to now.
    savePendingEdits();
    const QJsonObject page = m_contentManager->loadUserPageData(pageId);
    if (page.isEmpty()) {
        prompts().warning(this, tr("Export Page"), tr("Failed to load page data."));
        return;
    }
    // Everything but ASCII letters, digits, underscore, space and hyphen becomes an underscore:
    // "Plan: Q3/Q4" is suggested as "Plan_ Q3_Q4.json". The replacement works on a copy, since the
    // messages below need the real name.
    static const QRegularExpression unsafeCharacters(QStringLiteral("[^a-zA-Z0-9_ -]"));
    const QString suggestion
        = QString(name).replace(unsafeCharacters, QStringLiteral("_")) + QStringLiteral(".json");
    const QString path
        = prompts().saveFile(this, tr("Export Page"), suggestion, tr("JSON Files (*.json);;All Files (*)"));
    if (path.isEmpty()) {
        return;
    }
    // Written and flushed to the disk off the GUI thread; the user hears how it went once it is.
    const QByteArray bytes = QJsonDocument(page).toJson(QJsonDocument::Indented);
    auto* watcher = new QFutureWatcher<QString>(this);
    // The window is the context object, so the handler does not run once the window is gone. It is
    // connected before setFuture(), or a quick write could finish unnoticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, pageId, name, path] {
        watcher->deleteLater();
        const QString error = watcher->result();
        if (!error.isEmpty()) {
            prompts().warning(this, tr("Export Page"), tr("Failed to write file: %1").arg(error));
            return;
        }
        prompts().information(this, tr("Export Page"), tr("Page '%1' exported successfully.").arg(name));
        qDebug() << "[PagesWindow] Exported page" << pageId << "to" << path;
    });
    // The worker holds its own copies of path and bytes and touches no member of the window. Its
    // result is the error text, empty when the write succeeded.
    watcher->setFuture(QtConcurrent::run([path, bytes] {
        QString error;
        return SavedFile::write(path, bytes, SavedFile::Access::Default, &error) ? QString() : error;
    }));
}

void PagesWindow::importPage()
{
    const QStringList paths
        = prompts().openFiles(this, tr("Import Pages"), tr("JSON Files (*.json);;All Files (*)"));
    if (paths.isEmpty() || !m_contentManager) {
        return;
    }
    savePendingEdits();
    int imported = 0;
    QStringList failures;
    // Each file stands alone: a failure adds a line to the report and the loop goes on with the
    // next file.
    for (const QString& path : paths) {
        const QString fileName = QFileInfo(path).fileName();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "[PagesWindow] Cannot open import file:" << path;
            failures << tr("%1: the file cannot be opened.").arg(fileName);
            continue;
        }
        // A page file is small; a huge one is not read into memory at all.
        if (file.size() > MaximumImportBytes) {
            qWarning() << "[PagesWindow] Import file too large:" << path << file.size();
            failures << tr("%1: the file is larger than %2 MiB.")
                            .arg(fileName)
                            .arg(MaximumImportBytes / (1024 * 1024));
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        // Covers broken JSON, which gives a null document, as well as valid JSON whose top level
        // is an array.
        if (!document.isObject()) {
            qWarning() << "[PagesWindow] Invalid JSON in" << path << error.errorString();
            failures << tr("%1: the file holds no page.").arg(fileName);
            continue;
        }
        const QJsonObject page = document.object();
        const QString content = textOf(page, "content");
        if (content.isEmpty()) {
            qWarning() << "[PagesWindow] No content field in" << path;
            failures << tr("%1: the page has no content.").arg(fileName);
            continue;
        }
        QString pageId = textOf(page, "pageId");
        if (pageId.isEmpty()) {
            pageId = newPageId();
        } else if (!HtmlSanitizer::isSafePathComponent(pageId) || pageId == QLatin1String(".")) {
            qWarning() << "[PagesWindow] Refused page id in" << path;
            failures << tr("%1: the page id is not allowed.").arg(fileName);
            continue;
        }
        // An import never replaces a page that exists.
        if (!m_contentManager->loadUserPageData(pageId).isEmpty()) {
            const int suffix = QRandomGenerator::global()->bounded(9999);
            pageId = QStringLiteral("page_%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(suffix);
        }
        QString name = textOf(page, "name");
        if (name.isEmpty()) {
            // The name is the part before the first dot, so "notes.v2.json" becomes "notes".
            name = QFileInfo(path).fileName().section(QLatin1Char('.'), 0, 0);
        }
        const QJsonValue formatValue = page.value(QStringLiteral("format"));
        // A missing format means HTML here, whereas loadPage() reads a page without a format as
        // Markdown. The value is therefore always written out.
        const QString format = formatValue.isString() ? formatValue.toString() : QStringLiteral("html");
        const QJsonArray attachments = page.value(QStringLiteral("attachments")).toArray();
        if (!m_contentManager->saveUserPage(pageId, name, content, format, attachments)) {
            failures << tr("%1: the page store did not save it.").arg(fileName);
            continue;
        }
        ++imported;
        qDebug() << "[PagesWindow] Imported page" << name << "as" << pageId;
    }
    // This closes the page that was open, and none of the imported pages is selected.
    refreshPageList();
    Q_EMIT pageChanged();
    if (!failures.isEmpty()) {
        // The failure lines are appended after arg() has run, so a "%1" in a file name stays as it
        // is. The count given to tr() fills %n and picks the plural form.
        prompts().warning(this, tr("Import Pages"),
            tr("Imported %n page(s), %1 failed.", nullptr, imported).arg(failures.size()) + QStringLiteral("\n\n")
                + failures.join(QLatin1Char('\n')));
    } else {
        prompts().information(
            this, tr("Import Pages"), tr("Successfully imported %n page(s).", nullptr, imported));
    }
}
