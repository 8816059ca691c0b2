/*
 * Plays the administrator at the console's message boxes and input boxes, so that a test runs with
 * no real window waiting for a click. A box is first added to shown; if it asks something, it then
 * takes the front entry of answers through nextAnswer(), while plain notices take none. The test
 * therefore fills answers before it triggers the action and reads shown afterwards. A null answer
 * stands for Cancel.
 */
#include "scriptedadminprompts.h"

QStringList ScriptedAdminPrompts::titles() const
{
    QStringList list;
    for (const Shown& box : shown) {
        list << box.title;
    }
    return list;
}

ScriptedAdminPrompts::Shown ScriptedAdminPrompts::last() const
{
    return shown.isEmpty() ? Shown() : shown.last();
}

// Uses up the front entry, so the script needs one entry for each asking box, in the order they
// come; one too many or too few shifts the answers after it. A null string differs from an empty
// one here: QString("") is an accepted blank text, QString() a cancelled box.
QString ScriptedAdminPrompts::nextAnswer()
{
    // A box the script did not foresee is cancelled, as an administrator closing it would.
    return answers.isEmpty() ? QString() : answers.takeFirst();
}

void ScriptedAdminPrompts::information(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("information"), title, text });
}

void ScriptedAdminPrompts::warning(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("warning"), title, text });
}

void ScriptedAdminPrompts::critical(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("critical"), title, text });
}

bool ScriptedAdminPrompts::question(QWidget*, const QString& title, const QString& text)
{
    shown.append({ QStringLiteral("question"), title, text });
    // Any answer but the exact word "yes" counts as no, a null one included.
    return nextAnswer() == QLatin1String("yes");
}

int ScriptedAdminPrompts::choose(QWidget*, const QString& title, const QString& text, const QStringList& actions)
{
    // The offered actions are kept with the text, as in "Pick one [Add|Remove]", so a test can
    // check what was on offer.
    shown.append({ QStringLiteral("choose"), title, text + QStringLiteral(" [") + actions.join('|') + ']' });
    const QString answer = nextAnswer();
    // A null answer becomes -1 for Cancel. An answer that is not a number becomes 0, which toInt()
    // returns on failure, and so reads as the first action.
    return answer.isNull() ? -1 : answer.toInt();
}

QString ScriptedAdminPrompts::text(QWidget*, const QString& title, const QString& label, QLineEdit::EchoMode, bool* accepted)
{
    shown.append({ QStringLiteral("text"), title, label });
    const QString answer = nextAnswer();
    *accepted = !answer.isNull();
    return answer;
}

QString ScriptedAdminPrompts::multiLineText(QWidget*, const QString& title, const QString& label, bool* accepted)
{
    shown.append({ QStringLiteral("multiline"), title, label });
    const QString answer = nextAnswer();
    *accepted = !answer.isNull();
    return answer;
}

QString ScriptedAdminPrompts::item(
    QWidget*, const QString& title, const QString& label, const QStringList& items, bool* accepted)
{
    shown.append({ QStringLiteral("item"), title, label + QStringLiteral(" [") + items.join('|') + ']' });
    const QString answer = nextAnswer();
    *accepted = !answer.isNull();
    return answer;
}

bool ScriptedAdminPrompts::showToken(QWidget*, const QString& title, const QString& text, const QString& token)
{
    shown.append({ QStringLiteral("token"), title, text + QLatin1Char('\n') + token });
    // Nothing reaches the clipboard here; the result only tells the caller that "copy" was
    // answered.
    return nextAnswer() == QLatin1String("copy");
}

QString ScriptedAdminPrompts::typedConfirmation(QWidget*, const QString& title, const QString& label)
{
    shown.append({ QStringLiteral("typed"), title, label });
    return nextAnswer();
}

QString ScriptedAdminPrompts::saveFileName(QWidget*, const QString& title, const QString& proposed, const QString&)
{
    shown.append({ QStringLiteral("save"), title, proposed });
    return nextAnswer();
}

QString ScriptedAdminPrompts::existingFolder(QWidget*, const QString& title)
{
    shown.append({ QStringLiteral("folder"), title, QString() });
    return nextAnswer();
}

QString ScriptedAdminPrompts::newPassphrase(QWidget*, const QString& title, const QString& label, bool* accepted)
{
    shown.append({ QStringLiteral("passphrase"), title, label });
    const QString answer = nextAnswer();
    *accepted = !answer.isNull();
    return answer;
}
