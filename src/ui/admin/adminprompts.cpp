/*
 * Asks the administrator questions through modal Qt dialogs and gives back plain values, so
 * callers deal with strings and flags and not with widgets. Each call blocks until its dialog
 * closes, and nothing is kept between calls. Most questions go straight to a stock Qt dialog; the
 * typed confirmation builds its own, and the passphrase question repeats until two entries match.
 */
#include "ui/admin/adminprompts.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

AdminPrompts& AdminPrompts::standardAdmin()
{
    static AdminPrompts s_prompts;
    return s_prompts;
}

QString AdminPrompts::multiLineText(QWidget* parent, const QString& title, const QString& label, bool* accepted)
{
    return QInputDialog::getMultiLineText(parent, title, label, QString(), accepted);
}

QString AdminPrompts::item(
    QWidget* parent, const QString& title, const QString& label, const QStringList& items, bool* accepted)
{
    // Index 0 preselects the first entry and false makes the list read-only. On Cancel Qt returns
    // the preselected entry, not an empty text, so the caller must check *accepted.
    return QInputDialog::getItem(parent, title, label, items, 0, false, accepted);
}

bool AdminPrompts::showToken(QWidget* parent, const QString& title, const QString& text, const QString& token)
{
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    // Plain text keeps markup characters in the caller's text literal; the token below goes
    // through HTML and is escaped instead.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QStringLiteral("<h2 style='font-family:monospace; letter-spacing:2px;'>%1</h2>"
                                          "<p>Token expires in 24 hours.<br>Single use only.</p>")
                               .arg(token.toHtmlEscaped()));
    QPushButton* copy = box.addButton(QObject::tr("Copy Token"), QMessageBox::ActionRole);
    box.exec();
    // Either button closes the box. The copying itself is left to the caller.
    return box.clickedButton() == copy;
}

QString AdminPrompts::typedConfirmation(QWidget* parent, const QString& title, const QString& label)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setMinimumWidth(500);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(label, &dialog);
    text->setWordWrap(true);
    text->setTextFormat(Qt::RichText);
    layout->addWidget(text);
    auto* edit = new QLineEdit(&dialog);
    edit->setPlaceholderText(QObject::tr("Enter username here"));
    edit->setMinimumWidth(450);
    layout->addWidget(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) {
        return QString();
    }
    // An accepted but blank line must not look like Cancel, so it is returned as an empty,
    // non-null text.
    return edit->text().isNull() ? QStringLiteral("") : edit->text();
}

QString AdminPrompts::saveFileName(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

QString AdminPrompts::existingFolder(QWidget* parent, const QString& title)
{
    return QFileDialog::getExistingDirectory(parent, title);
}

// Entries "abc" and "abd" bring a warning and then both questions again. Two blank entries match
// and are accepted, so the caller decides about an empty passphrase. accepted must point to a
// bool.
QString AdminPrompts::newPassphrase(QWidget* parent, const QString& title, const QString& label, bool* accepted)
{
    for (;;) {
        bool ok = false;
        QString first = QInputDialog::getText(parent, title, label, QLineEdit::Password, QString(), &ok);
        if (!ok) {
            *accepted = false;
            return QString();
        }
        QString second = QInputDialog::getText(
            parent, title, QObject::tr("Enter the passphrase again:"), QLineEdit::Password, QString(), &ok);
        if (!ok) {
            first.fill(QChar(u'\0'));
            *accepted = false;
            return QString();
        }
        const bool same = first == second;
        second.fill(QChar(u'\0'));
        if (same) {
            *accepted = true;
            return first;
        }
        first.fill(QChar(u'\0'));
        QMessageBox::warning(parent, title, QObject::tr("The two passphrases differ. Please enter them again."));
    }
}
