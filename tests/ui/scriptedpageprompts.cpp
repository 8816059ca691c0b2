/*
 * Plays the user at the page editor's boxes, file choosers, menus and dialogs. Boxes that ask take
 * the front entry of answers through next() after they are recorded in shown, and convert that
 * QVariant to the type they return. Menus and dialogs take no entry: they are handed to onMenu and
 * onDialog, which the test sets beforehand and which act on the real object.
 */
#include "scriptedpageprompts.h"

#include <QColor>
#include <QDialog>
#include <QMenu>
#include <QSize>

QStringList ScriptedPagePrompts::kinds() const
{
    QStringList list;
    for (const Shown& box : shown) {
        list << box.kind;
    }
    return list;
}

// An invalid QVariant means the script ran out or cancels on purpose. Callers with an accepted
// flag test isValid(), so a valid but empty string still counts as accepted; the others rely on
// the conversion, which turns an invalid value into false, an empty string or an empty list.
QVariant ScriptedPagePrompts::next()
{
    return answers.isEmpty() ? QVariant() : answers.takeFirst();
}

void ScriptedPagePrompts::information(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("information"), title, text });
}

void ScriptedPagePrompts::warning(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("warning"), title, text });
}

void ScriptedPagePrompts::critical(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("critical"), title, text });
}

bool ScriptedPagePrompts::question(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("question"), title, text });
    return next().toBool();
}

QString ScriptedPagePrompts::text(
    QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode, bool* accepted)
{
    // Recorded by textWithDefault() with an empty initial text, so the kept text ends in "|", as
    // in "Name|".
    return textWithDefault(parent, title, label, QString(), accepted);
}

QString ScriptedPagePrompts::textWithDefault(
    QWidget*, const QString& title, const QString& label, const QString& initialText, bool* accepted)
{
    shown.append({ QStringLiteral("text"), title, label + QLatin1Char('|') + initialText });
    const QVariant answer = next();
    *accepted = answer.isValid();
    return answer.toString();
}

int ScriptedPagePrompts::integer(
    QWidget*, const QString& title, const QString& label, int value, int minimum, int maximum, bool* accepted)
{
    shown.append({ QStringLiteral("integer"), title,
        QStringLiteral("%1 %2 %3..%4").arg(label).arg(value).arg(minimum).arg(maximum) });
    const QVariant answer = next();
    *accepted = answer.isValid();
    // An answer is held to the range as a spin box would hold it: with 1..10, an answer of 50
    // gives 10. On Cancel the starting value comes back unclamped.
    return answer.isValid() ? qBound(minimum, answer.toInt(), maximum) : value;
}

// The default button is neither recorded nor used, so a missing answer means no even where yes is
// the default.
bool ScriptedPagePrompts::questionWithDefault(QWidget*, const QString& title, const QString& text, bool)
{
    shown.append({ QStringLiteral("question"), title, text });
    return next().toBool();
}

QString ScriptedPagePrompts::openFile(QWidget*, const QString& caption, const QString& filter)
{
    shown.append({ QStringLiteral("open"), caption, filter });
    return next().toString();
}

QStringList ScriptedPagePrompts::openFiles(QWidget*, const QString& caption, const QString& filter)
{
    shown.append({ QStringLiteral("open"), caption, filter });
    // A single path given as a QString also works, since toStringList() makes a list of one from
    // it.
    return next().toStringList();
}

QString ScriptedPagePrompts::saveFile(
    QWidget*, const QString& caption, const QString& suggestion, const QString&)
{
    shown.append({ QStringLiteral("save"), caption, suggestion });
    return next().toString();
}

QColor ScriptedPagePrompts::color(const QColor& initial, QWidget*, const QString& title)
{
    shown.append({ QStringLiteral("color"), title, initial.name() });
    // A missing answer gives an invalid QColor, which is also what Qt's own colour dialog returns
    // on Cancel.
    return next().value<QColor>();
}

bool ScriptedPagePrompts::imageSize(
    QWidget*, const QString& title, const QSize& original, const QSize& initial, QSize* chosen)
{
    shown.append({ QStringLiteral("size"), title,
        QStringLiteral("%1x%2 %3x%4")
            .arg(original.width())
            .arg(original.height())
            .arg(initial.width())
            .arg(initial.height()) });
    const QVariant answer = next();
    // On Cancel, chosen is left as the caller set it.
    if (!answer.isValid()) {
        return false;
    }
    *chosen = answer.toSize();
    return true;
}

void ScriptedPagePrompts::runMenu(QMenu* menu, const QPoint&)
{
    QStringList entries;
    for (QAction* action : menu->actions()) {
        entries << (action->isSeparator() ? QStringLiteral("---") : action->text());
    }
    // The entries are recorded before onMenu runs, because an action triggered there may open
    // boxes of its own, which then follow the menu in shown.
    shown.append({ QStringLiteral("menu"), QString(), entries.join(QLatin1Char('|')) });
    if (onMenu) {
        onMenu(menu);
    }
}

int ScriptedPagePrompts::runDialog(QDialog* dialog)
{
    shown.append({ QStringLiteral("dialog"), dialog->windowTitle(), QString() });
    return onDialog ? onDialog(dialog) : int(QDialog::Rejected);
}
