// A node that resets its ledger and nothing else, for the kill tests of the reset: it opens
// the ledger at the path it is given, prints "ready", runs the reset and prints "done" with
// the outcome. Whoever kills it checks what the files look like at that moment.

#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/ledgerreset.h"
#include "ledgertestfixture.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: ledgerresetdriver <ledger file>\n");
        return 2;
    }
    LedgerTestFixture::installFixtureFounder();
    ZirovaCrypto::CryptoManager crypto;
    BlockchainStorage store(nullptr, QStringLiteral("LedgerResetDriver"));
    store.setDatabasePath(arguments.at(1));
    store.setStarterDatabasePath(arguments.at(1) + QStringLiteral(".none"));
    if (!store.initialize(nullptr, nullptr, &crypto)) {
        std::fprintf(stderr, "ledgerresetdriver: the ledger did not open\n");
        return 1;
    }
    LedgerReset reset(&store);
    QObject::connect(&reset, &LedgerReset::finished, &application,
        [](bool success, const QString& archivedPath, const QString& errorText) {
            std::printf("done %s %s %s\n", success ? "ok" : "failed", qPrintable(archivedPath), qPrintable(errorText));
            std::fflush(stdout);
            QCoreApplication::exit(success ? 0 : 1);
        });
    std::printf("ready\n");
    std::fflush(stdout);
    if (!reset.start()) {
        std::fprintf(stderr, "ledgerresetdriver: the reset did not start\n");
        return 1;
    }
    return application.exec();
}
