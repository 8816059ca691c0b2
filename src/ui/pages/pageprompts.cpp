/*
 * Answers each prompt with a modal Qt dialog or menu that blocks until the user is done. The
 * methods keep no state between calls, so one shared object serves all callers.
 */
#include "ui/pages/pageprompts.h"

#include "ui/pages/imagesizedialog.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>

PagePrompts& PagePrompts::standardPages()
{
    // Built on the first call and kept until the program ends, so the reference stays valid.
    static PagePrompts s_prompts;
    return s_prompts;
}

int PagePrompts::integer(QWidget* parent, const QString& title, const QString& label, int value, int minimum,
    int maximum, bool* accepted)
{
    // On Cancel this returns the starting value, so only accepted tells the two cases apart.
    return QInputDialog::getInt(parent, title, label, value, minimum, maximum, 1, accepted);
}

bool PagePrompts::questionWithDefault(
    QWidget* parent, const QString& title, const QString& text, bool yesIsDefault)
{
    // Closing the box without pressing Yes counts as No, whichever button is the default.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
               yesIsDefault ? QMessageBox::Yes : QMessageBox::No)
        == QMessageBox::Yes;
}

QString PagePrompts::openFile(QWidget* parent, const QString& caption, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

QStringList PagePrompts::openFiles(QWidget* parent, const QString& caption, const QString& filter)
{
    return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
}

QString PagePrompts::saveFile(
    QWidget* parent, const QString& caption, const QString& suggestion, const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, caption, suggestion, filter);
}

QColor PagePrompts::color(const QColor& initial, QWidget* parent, const QString& title)
{
    return QColorDialog::getColor(initial, parent, title);
}

bool PagePrompts::imageSize(
    QWidget* parent, const QString& title, const QSize& original, const QSize& initial, QSize* chosen)
{
    ImageSizeDialog dialog(title, original, initial, parent);
    // On Cancel chosen is left untouched.
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    *chosen = dialog.chosenSize();
    return true;
}

void PagePrompts::runMenu(QMenu* menu, const QPoint& globalPosition)
{
    // The action picked is not returned; callers learn of it through the signals of the menu or
    // its actions.
    menu->exec(globalPosition);
}

int PagePrompts::runDialog(QDialog* dialog)
{
    // The dialog is not deleted here, so it stays with the caller, who can still read its widgets.
    return dialog->exec();
}
