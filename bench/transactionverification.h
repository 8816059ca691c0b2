#pragma once

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/transaction.h"
#include "ledger/transactionsigning.h"
#include "ledgertestfixture.h"
#include "rawverification.h"
#include "testchainbuilder.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QJsonDocument>

#include <chrono>

namespace LedgerBench {

// The check the store makes of a chain transaction (its signed text against the founder's
// RSA-4096 key), timed on one core inside the benchmark's loop: the baseline that the ledger
// benchmarks set their figures beside. The seconds one check took; 0 when it could not run.
inline double timeTransactionVerification(benchmark::State& state)
{
    ZirovaCrypto::CryptoManager crypto;
    const ZirovaCrypto::KeyPair founderKeys
        = LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"));
    TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(), founderKeys);
    const ZirovaBlockchain::Transaction transaction
        = builder.makeTransaction(QStringLiteral("verify"), 0, QDateTime::currentDateTimeUtc());
    const QString signedText = ZirovaBlockchain::TransactionSigning::administrativeText(transaction);
    const ZirovaCrypto::DigitalSignature signature = ZirovaCrypto::DigitalSignature::fromJson(
        QJsonDocument::fromJson(transaction.signature.toUtf8()).object());
    if (!crypto.verifyStringSignature(signedText, signature, founderKeys.publicKey)) {
        state.SkipWithError("the fixture signature does not verify");
        return 0.0;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto.verifyStringSignature(signedText, signature, founderKeys.publicKey));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    return state.iterations() > 0 ? seconds / double(state.iterations()) : 0.0;
}

// The same check as the bare OpenSSL call: verifications a second.
inline double rawTransactionVerificationsPerSecond(benchmark::State& state)
{
    const ZirovaCrypto::KeyPair founderKeys
        = LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"));
    TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(), founderKeys);
    const ZirovaBlockchain::Transaction transaction
        = builder.makeTransaction(QStringLiteral("verify"), 0, QDateTime::currentDateTimeUtc());
    const QByteArray signature = QByteArray::fromBase64(ZirovaCrypto::DigitalSignature::fromJson(
        QJsonDocument::fromJson(transaction.signature.toUtf8()).object())
                                                            .signature.toLatin1());
    return rawVerificationsPerSecond(state,
        ZirovaBlockchain::TransactionSigning::administrativeText(transaction).toUtf8(), signature,
        founderKeys.publicKey.toUtf8());
}

} // namespace LedgerBench
