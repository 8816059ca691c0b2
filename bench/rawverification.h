#pragma once

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>

namespace LedgerBench {

// The bare OpenSSL check that the crypto facade wraps: SHA-256 with RSA over the text's bytes
// against a PEM public key, timed on one core inside the benchmark's loop. Verifications a
// second; 0 (with the benchmark marked skipped) when the key does not read.
inline double rawVerificationsPerSecond(
    benchmark::State& state, const QByteArray& text, const QByteArray& signature, const QByteArray& publicKeyPem)
{
    BIO* bio = BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) {
        state.SkipWithError("the public key did not read");
        return 0.0;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key);
        benchmark::DoNotOptimize(EVP_DigestVerify(context,
            reinterpret_cast<const unsigned char*>(signature.constData()), size_t(signature.size()),
            reinterpret_cast<const unsigned char*>(text.constData()), size_t(text.size())));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    state.SetItemsProcessed(state.iterations());
    return seconds > 0.0 ? double(state.iterations()) / seconds : 0.0;
}

} // namespace LedgerBench
