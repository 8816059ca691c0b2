/*
 * Opens the permissions dialog on a stored page and checks both directions: what the dialog shows
 * for the page's visibility and allowed users, and what the store holds after OK, Cancel or a
 * failed write. The tests work on page p1 in a ContentManager over a temporary folder, filled by
 * init(). dialogFor() builds the dialog with a made-up list of peers. The dialog reads the page as
 * it is built, so a test stores its starting state first.
 */
#include "ui/pages/pagepermissionsdialog.h"

#include "content/contentmanager.h"
#include "network/peerinfo.h"
#include "zirovatest.h"

#include <QApplication>
#include <QJsonArray>
#include <QListWidget>
#include <QMessageBox>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <memory>

namespace {

// Fills in the two fields the rows are made from. An empty username is allowed and makes the row
// show the id alone.
PeerInfo peer(const QString& userId, const QString& username)
{
    PeerInfo info;
    info.userId = userId;
    info.username = username;
    return info;
}

// Writes the list as text, one entry per row, with " *" behind a selected row, so order, wording
// and selection are checked in one comparison.
QStringList rowTexts(const QListWidget* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) {
        texts.append(
            list->item(row)->text() + (list->item(row)->isSelected() ? QStringLiteral(" *") : QString()));
    }
    return texts;
}

} // namespace

class TestPagePermissionsDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void opensWithWhatThePageSays_data();
    void opensWithWhatThePageSays();
    void okStoresTheChoice_data();
    void okStoresTheChoice();
    void cancelChangesNothing();
    void failedWriteIsReportedAndKeepsTheDialogOpen();

private:
    std::unique_ptr<PagePermissionsDialog> dialogFor(const QList<PeerInfo>& peers);

    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<ContentManager> m_content;
};

void TestPagePermissionsDialog::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    m_content = std::make_unique<ContentManager>();
    m_content->setSaveLocation(m_directory->path());
    m_content->setCurrentUserId(QStringLiteral("alice"));
    // The page is saved without a visibility, the state that the row "no visibility" depends on.
    QVERIFY(m_content->saveUserPage(QStringLiteral("p1"), QStringLiteral("Garden"),
        QStringLiteral("<p>x</p>"), QStringLiteral("html"), QJsonArray()));
}

void TestPagePermissionsDialog::cleanup()
{
    // The content manager goes before the folder it saves into.
    m_content.reset();
    m_directory.reset();
}

std::unique_ptr<PagePermissionsDialog> TestPagePermissionsDialog::dialogFor(const QList<PeerInfo>& peers)
{
    return std::make_unique<PagePermissionsDialog>(
        m_content.get(), QStringLiteral("p1"), QStringLiteral("Garden"), peers);
}

void TestPagePermissionsDialog::opensWithWhatThePageSays_data()
{
    QTest::addColumn<QString>("visibility"); // "" leaves the key out
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<bool>("privateChecked");
    QTest::addColumn<QStringList>("rows");
    // A user id that appears twice among the peers keeps both of its rows.
    QTest::newRow("no visibility") << "" << QStringList() << false
                                   << QStringList { "bob (b-id)", "c-id", "dana (d-id)", "dana (d-id)" };
    // The stored word is compared with its case, so "Private" opens as public. The allowed user is
    // still shown selected, although the list is disabled.
    QTest::newRow("capital Private is public")
        << "Private" << QStringList { "b-id" } << false
        << QStringList { "bob (b-id) *", "c-id", "dana (d-id)", "dana (d-id)" };
    // zed is stored first but is not among the peers, so his row is added behind theirs, by id and
    // marked offline.
    QTest::newRow("private, offline user last")
        << "private" << QStringList { "zed", "b-id" } << true
        << QStringList { "bob (b-id) *", "c-id", "dana (d-id)", "dana (d-id)", "zed (offline) *" };
}

void TestPagePermissionsDialog::opensWithWhatThePageSays()
{
    QFETCH(QString, visibility);
    QFETCH(QStringList, allowed);
    QFETCH(bool, privateChecked);
    QFETCH(QStringList, rows);
    if (!visibility.isEmpty()) {
        QVERIFY(m_content->setPageVisibility(QStringLiteral("p1"), visibility));
    }
    QVERIFY(m_content->setPageAllowedUsers(QStringLiteral("p1"), allowed));
    const auto dialog
        = dialogFor({ peer("b-id", "bob"), peer("c-id", ""), peer("d-id", "dana"), peer("d-id", "dana") });
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Permissions - Garden"));
    QCOMPARE(dialog->isPrivateChosen(), privateChecked);
    QCOMPARE(dialog->publicButton()->isChecked(), !privateChecked);
    QCOMPARE(dialog->allowedUsersList()->isEnabled(), privateChecked);
    QCOMPARE(rowTexts(dialog->allowedUsersList()), rows);
    (privateChecked ? dialog->publicButton() : dialog->privateButton())->setChecked(true);
    // The other button was just checked, so the list must have switched between enabled and
    // disabled at once, before OK.
    QCOMPARE(dialog->allowedUsersList()->isEnabled(), !privateChecked);
}

void TestPagePermissionsDialog::okStoresTheChoice_data()
{
    QTest::addColumn<QStringList>("storedAllowed");
    QTest::addColumn<bool>("makePrivate");
    QTest::addColumn<QList<int>>("toggleRows");
    QTest::addColumn<QString>("visibility");
    QTest::addColumn<QStringList>("allowed");
    QTest::newRow("private with nobody")
        << QStringList() << true << QList<int>() << "private" << QStringList();
    // Row 0 is bob, selected from the store and deselected here. With public chosen the stored
    // list stays as it was, so b-id is still there.
    QTest::newRow("public keeps the list")
        << QStringList { "b-id" } << false << QList<int> { 0 } << "public" << QStringList { "b-id" };
    // Three peers fill rows 0 to 2, so row 3 is the offline zed. Toggling him off leaves b-id
    // alone.
    QTest::newRow("deselected offline user is dropped")
        << QStringList { "zed", "b-id" } << true << QList<int> { 3 } << "private" << QStringList { "b-id" };
    // Rows 1 and 2 are both dana. Each selected row adds its id, without removing duplicates.
    QTest::newRow("two devices, stored twice")
        << QStringList() << true << QList<int> { 1, 2 } << "private" << QStringList { "d-id", "d-id" };
}

void TestPagePermissionsDialog::okStoresTheChoice()
{
    QFETCH(QStringList, storedAllowed);
    QFETCH(bool, makePrivate);
    QFETCH(QList<int>, toggleRows);
    QFETCH(QString, visibility);
    QFETCH(QStringList, allowed);
    QVERIFY(m_content->setPageAllowedUsers(QStringLiteral("p1"), storedAllowed));
    const auto dialog = dialogFor({ peer("b-id", "bob"), peer("d-id", "dana"), peer("d-id", "dana") });
    (makePrivate ? dialog->privateButton() : dialog->publicButton())->setChecked(true);
    for (const int row : toggleRows) {
        QListWidgetItem* item = dialog->allowedUsersList()->item(row);
        // Toggles rather than selects, so the outcome depends on the selection the dialog took
        // over from the store.
        item->setSelected(!item->isSelected());
    }
    dialog->accept();
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QCOMPARE(m_content->getPageVisibility(QStringLiteral("p1")), visibility);
    QCOMPARE(m_content->getPageAllowedUsers(QStringLiteral("p1")), allowed);
    // Storing permissions must leave the content of the page as it was.
    QCOMPARE(m_content->loadUserPage(QStringLiteral("p1")), QStringLiteral("<p>x</p>"));
}

void TestPagePermissionsDialog::cancelChangesNothing()
{
    QVERIFY(m_content->setPageAllowedUsers(QStringLiteral("p1"), { QStringLiteral("b-id") }));
    // The whole page object is kept for the comparison, so a change to another field would show
    // too.
    const QJsonObject before = m_content->loadUserPageData(QStringLiteral("p1"));
    const auto dialog = dialogFor({ peer("b-id", "bob") });
    dialog->privateButton()->setChecked(true);
    dialog->allowedUsersList()->item(0)->setSelected(false);
    dialog->reject();
    QCOMPARE(m_content->loadUserPageData(QStringLiteral("p1")), before);
}

void TestPagePermissionsDialog::failedWriteIsReportedAndKeepsTheDialogOpen()
{
    // With the page gone there is nothing to store the permissions in, which makes accept() fail.
    m_content->deleteUserPage(QStringLiteral("p1"));
    const auto dialog = dialogFor({});
    dialog->privateButton()->setChecked(true);
    QString shown;
    // The message box blocks inside accept() in its own event loop, so its closing has to be
    // queued beforehand. If no box comes up, shown stays empty and the check below fails.
    QTimer::singleShot(0, this, [&shown] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    // open() shows the dialog without blocking. It has to be visible first, or the later
    // isVisible() would say nothing about staying open.
    dialog->open();
    dialog->accept();
    QVERIFY2(shown.contains(QStringLiteral("could not be saved")), qPrintable(shown));
    QVERIFY(dialog->isVisible());
    // The failed attempt must not bring the deleted page back as a new one.
    QVERIFY(m_content->loadUserPageData(QStringLiteral("p1")).isEmpty());
}

ZIROVA_TEST_GUI_MAIN(TestPagePermissionsDialog)
#include "tst_pagepermissionsdialog.moc"
