#include "ui/main/englishplurals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QTranslator>

namespace {

QPointer<QTranslator> s_translator;

void installEnglishPlurals()
{
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral(":/i18n/plurals_en.qm"))) {
        qWarning().noquote() << "[EnglishPlurals] The built-in plural forms did not load; counts read \"(s)\"";
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    s_translator = translator;
}

} // namespace

// Every application that loads the windows gets the forms, the tests' as much as the program's.
Q_COREAPP_STARTUP_FUNCTION(installEnglishPlurals)

QTranslator* EnglishPlurals::translator()
{
    return s_translator;
}
