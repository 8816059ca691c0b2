// The cryptographic facade beside the raw OpenSSL calls doing the same cryptographic work, in
// the same run, so the cost of the facade itself (PEM handling, key checks, bookkeeping) shows
// as the ratio of each Facade/RawOpenSsl pair. The raw side uses keys parsed once, as a caller
// that talks to OpenSSL directly would, and writes the same text form where the facade's
// result is text (the envelope is Base64 on the wire, so both sides pay for that encoding).
// The same run is repeated pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "core/cryptomanager.h"
#include "pinnedrun.h"

#include <QFile>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

using ZirovaCrypto::CryptoManager;
using ZirovaCrypto::DigitalSignature;
using ZirovaCrypto::KeyPair;

// Lets unique_ptr release keys through OpenSSL's reference-counted free. The raw helpers below
// only borrow the pointer from get().
struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Reads a PEM file from the directory fixed at build time. A missing file ends the process, since
// no benchmark here can run without its keys.
QString fixture(const char* name)
{
    QFile file(QStringLiteral(ZIROVA_FIXTURES_DIR "/keys/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", name);
    }
    return QString::fromUtf8(file.readAll());
}

// The pair holds PEM text, loaded on the first call and shared by reference afterwards. The facade
// benchmarks pass this text as it is, while the raw ones parse it before their loops.
const KeyPair& alice()
{
    static const KeyPair pair = [] {
        KeyPair keyPair;
        keyPair.publicKey = fixture("alice_public.pem");
        keyPair.privateKey = fixture("alice_private.pem");
        keyPair.createdAt = QDateTime::currentDateTimeUtc();
        keyPair.keyId = QStringLiteral("alice");
        return keyPair;
    }();
    return pair;
}

using PemKeyReader = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*);

// The caller picks the PEM reader, which is how one function serves both public and private keys.
// Text that the reader cannot parse gives an empty Key.
Key parseKey(const QString& pem, PemKeyReader reader)
{
    // The memory BIO reads these bytes in place without copying them, so they must stay alive
    // until the BIO is freed.
    const QByteArray bytes = pem.toUtf8();
    BIO* bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
    Key key(reader(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

Key parsePublicKey(const QString& pem)
{
    return parseKey(pem, PEM_read_bio_PUBKEY);
}

Key parsePrivateKey(const QString& pem)
{
    return parseKey(pem, PEM_read_bio_PrivateKey);
}

// A transaction-sized text, like the payloads the ledger signs and verifies.
QString ledgerText()
{
    // Three objects back to back are not one valid JSON document, which does not matter here: the
    // text is only hashed and signed as bytes.
    return QStringLiteral(
        "{\"data\":{\"action\":\"follow\",\"targetUserId\":\"0123456789abcdef\",\"timestamp\":"
        "\"2025-06-01T12:00:00.123Z\"},\"from\":\"fedcba9876543210\",\"timestamp\":"
        "\"2025-06-01T12:00:00.123Z\",\"to\":\"\",\"type\":30}")
        .repeated(3);
}

// Signs with SHA-256 in one shot and leaves the padding at the key type's default, as no key
// context is requested. The first EVP_DigestSign call has no output buffer and only reports the
// size needed; the second writes the signature.
QByteArray rawSign(EVP_PKEY* key, const QByteArray& data)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.constData()),
        size_t(data.size()));
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
        reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
    EVP_MD_CTX_free(context);
    return signature;
}

// Encrypts or decrypts one short block with RSA-OAEP. Both directions follow the same pattern:
// initialise, set the padding, ask for the output size with a null buffer, then run the operation.
QByteArray rawOaep(EVP_PKEY* key, const QByteArray& input, bool encrypt)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING);
    // SHA-256 is set for both the OAEP digest and the mask function. Sealing and opening must
    // agree on the two, or the decryption fails.
    EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256());
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.constData());
    if (encrypt) {
        EVP_PKEY_encrypt(context, nullptr, &length, in, size_t(input.size()));
    } else {
        EVP_PKEY_decrypt(context, nullptr, &length, in, size_t(input.size()));
    }
    QByteArray output(qsizetype(length), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (encrypt) {
        EVP_PKEY_encrypt(context, out, &length, in, size_t(input.size()));
    } else {
        EVP_PKEY_decrypt(context, out, &length, in, size_t(input.size()));
    }
    EVP_PKEY_CTX_free(context);
    // For decryption the first size is only an upper bound. A wrapped 32-byte content key reports
    // a larger size at first and 32 after the real call, so without this cut the AES key would
    // carry leftover bytes.
    output.truncate(qsizetype(length));
    return output;
}

// AES-256-GCM over data with key and iv; tag written or checked.
QByteArray rawGcm(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, QByteArray& tag, bool encrypt)
{
    // The key must be 32 bytes and the IV 12, the default GCM length, because the code passes no
    // lengths for them. GCM adds no padding, so the output ends up as long as the input and the 16
    // extra bytes are spare room.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    QByteArray output(data.size() + 16, Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr,
        reinterpret_cast<const unsigned char*>(key.constData()),
        reinterpret_cast<const unsigned char*>(iv.constData()), encrypt ? 1 : 0);
    EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(output.data()), &written,
        reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()));
    // When decrypting, the expected tag has to be in place before the final call, which is where
    // OpenSSL compares it.
    if (!encrypt) {
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    }
    EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(output.data()) + written, &finalWritten);
    // When encrypting, the tag exists only after the final call. The caller may pass an empty
    // array, since it is sized here.
    if (encrypt) {
        tag.resize(16);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    }
    EVP_CIPHER_CTX_free(context);
    output.truncate(written + finalWritten);
    return output;
}

QByteArray rawBase64(const QByteArray& bytes)
{
    // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
    // terminating zero, hence the extra byte that the truncation removes. For 10 bytes that is 4 *
    // 4 + 1 = 17 allocated and 16 kept.
    QByteArray text(4 * ((bytes.size() + 2) / 3) + 1, Qt::Uninitialized);
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()));
    text.truncate(length);
    return text;
}

// The decoded bytes; padding is left for the caller to trim, as EVP_DecodeBlock does.
QByteArray rawUnbase64(const QByteArray& text)
{
    // Every 4 characters give 3 bytes, padding included: the 16 characters made from 10 bytes
    // decode to 12, the last two being zeros.
    QByteArray bytes(3 * (text.size() / 4), Qt::Uninitialized);
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<const unsigned char*>(text.constData()), int(text.size()));
    // EVP_DecodeBlock returns a negative number for malformed text, which becomes an empty result
    // here.
    bytes.truncate(length < 0 ? 0 : length);
    return bytes;
}

void BM_SignFacade(benchmark::State& state)
{
    CryptoManager crypto;
    const QString text = ledgerText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto.signString(text, alice()));
    }
}
BENCHMARK(BM_SignFacade)->Unit(benchmark::kMicrosecond);

void BM_SignRawOpenSsl(benchmark::State& state)
{
    const Key key = parsePrivateKey(alice().privateKey);
    const QByteArray data = ledgerText().toUtf8();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rawSign(key.get(), data));
    }
}
BENCHMARK(BM_SignRawOpenSsl)->Unit(benchmark::kMicrosecond);

void BM_VerifyFacade(benchmark::State& state)
{
    CryptoManager crypto;
    const QString text = ledgerText();
    const DigitalSignature signature = crypto.signString(text, alice());
    bool valid = true;
    for (auto _ : state) {
        // The call stands before the && so that it still runs after an earlier failure. The other
        // way round, one failed check would turn the remaining iterations into empty ones and
        // flatter the timing.
        valid = crypto.verifyStringSignature(text, signature, alice().publicKey) && valid;
    }
    if (!valid) {
        state.SkipWithError("facade verification failed");
    }
}
BENCHMARK(BM_VerifyFacade)->Unit(benchmark::kMicrosecond);

void BM_VerifyRawOpenSsl(benchmark::State& state)
{
    // The private key is needed only to make the signature below; the timed loop uses the public
    // key alone.
    const Key privateKey = parsePrivateKey(alice().privateKey);
    const Key key = parsePublicKey(alice().publicKey);
    const QByteArray data = ledgerText().toUtf8();
    const QByteArray signature = rawSign(privateKey.get(), data);
    bool valid = true;
    for (auto _ : state) {
        // Creating and freeing the context is part of the measured work, as it is in rawSign.
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.get());
        // Only 1 means a valid signature. A mismatch gives 0 and other errors may give a negative
        // number, so a plain truth test would not do.
        valid = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                    size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                    size_t(data.size()))
                == 1
            && valid;
        EVP_MD_CTX_free(context);
    }
    if (!valid) {
        state.SkipWithError("raw verification failed");
    }
}
BENCHMARK(BM_VerifyRawOpenSsl)->Unit(benchmark::kMicrosecond);

// A delegation proof or page-sized secret: 4 KiB.
const QByteArray& envelopePlaintext()
{
    // Shared by all four envelope benchmarks, so sealing and opening handle the same amount of
    // data on both sides.
    static const QByteArray plaintext(4096, 'p');
    return plaintext;
}

void BM_EnvelopeSealFacade(benchmark::State& state)
{
    CryptoManager crypto;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto.encryptEnvelopeForPublicKey(envelopePlaintext(), alice().publicKey));
    }
}
BENCHMARK(BM_EnvelopeSealFacade)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeSealRawOpenSsl(benchmark::State& state)
{
    const Key key = parsePublicKey(alice().publicKey);
    for (auto _ : state) {
        // A new content key and IV are drawn for each envelope, so the cost of the random
        // generator is counted too. RSA wraps only this 32-byte key; AES-GCM carries the 4096
        // bytes of content.
        QByteArray contentKey(32, Qt::Uninitialized);
        QByteArray iv(12, Qt::Uninitialized);
        RAND_bytes(reinterpret_cast<unsigned char*>(contentKey.data()), 32);
        RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 12);
        QByteArray tag;
        const QByteArray wrapped = rawOaep(key.get(), contentKey, true);
        const QByteArray ciphertext = rawGcm(contentKey, iv, envelopePlaintext(), tag, true);
        // The layout is wrapped key, 12-byte IV, 16-byte tag, ciphertext. The raw opening
        // benchmark finds the parts again by these offsets, so both must change together.
        benchmark::DoNotOptimize(rawBase64(wrapped + iv + tag + ciphertext));
    }
}
BENCHMARK(BM_EnvelopeSealRawOpenSsl)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeOpenFacade(benchmark::State& state)
{
    CryptoManager crypto;
    // Sealed once outside the loop, so only opening is timed. Comparing the result with the
    // plaintext also proves that each opening gave back the right content.
    const QString envelope = crypto.encryptEnvelopeForPublicKey(envelopePlaintext(), alice().publicKey);
    bool opened = true;
    for (auto _ : state) {
        opened = crypto.decryptEnvelopeWithPrivateKey(envelope, alice().privateKey) == envelopePlaintext()
            && opened;
    }
    if (!opened) {
        state.SkipWithError("facade envelope did not open");
    }
}
BENCHMARK(BM_EnvelopeOpenFacade)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeOpenRawOpenSsl(benchmark::State& state)
{
    const Key publicKey = parsePublicKey(alice().publicKey);
    const Key privateKey = parsePrivateKey(alice().privateKey);
    // Fixed values are enough here because sealing happens once, before the timing starts.
    const QByteArray contentKey(32, 'k');
    const QByteArray iv(12, 'i');
    QByteArray tag;
    const QByteArray wrapped = rawOaep(publicKey.get(), contentKey, true);
    const QByteArray ciphertext = rawGcm(contentKey, iv, envelopePlaintext(), tag, true);
    const QByteArray text = rawBase64(wrapped + iv + tag + ciphertext);
    bool opened = true;
    for (auto _ : state) {
        // Decoding belongs inside the loop, as the envelope arrives as text.
        const QByteArray payload = rawUnbase64(text);
        const QByteArray unwrapped = rawOaep(privateKey.get(), payload.left(wrapped.size()), false);
        // The tag follows the 12-byte IV, and the ciphertext follows the 16-byte tag, at 12 + 16 =
        // 28. With a 512-byte wrapped key, for example, the tag starts at 524 and the ciphertext
        // at 540.
        QByteArray payloadTag = payload.mid(wrapped.size() + 12, 16);
        // The explicit ciphertext length leaves out the zeros that Base64 padding adds. In the
        // same example the envelope has 512 + 28 + 4096 = 4636 bytes but decodes to 4638.
        opened = rawGcm(unwrapped, iv, payload.mid(wrapped.size() + 28, ciphertext.size()), payloadTag, false)
                == envelopePlaintext()
            && opened;
    }
    if (!opened) {
        state.SkipWithError("raw envelope did not open");
    }
}
BENCHMARK(BM_EnvelopeOpenRawOpenSsl)->Unit(benchmark::kMicrosecond);

// Opening a stored private key: 600000 rounds of PBKDF2 dominate.
void BM_PrivateKeyBlobOpenFacade(benchmark::State& state)
{
    CryptoManager crypto;
    // Encrypting the key is left outside the loop, so its cost does not enter the result.
    const QByteArray blob = crypto.encryptPrivateKey(alice().privateKey, QStringLiteral("passphrase"));
    bool opened = true;
    for (auto _ : state) {
        opened = crypto.decryptPrivateKey(blob, QStringLiteral("passphrase")) == alice().privateKey && opened;
    }
    if (!opened) {
        state.SkipWithError("facade blob did not open");
    }
}
// A fixed count keeps the run short, since each iteration is slow, and gives both sides of the
// pair the same number of openings.
BENCHMARK(BM_PrivateKeyBlobOpenFacade)->Unit(benchmark::kMillisecond)->Iterations(12);

void BM_PrivateKeyBlobOpenRawOpenSsl(benchmark::State& state)
{
    const QByteArray salt(16, 's');
    const QByteArray iv(12, 'i');
    const QByteArray passphrase("passphrase");
    QByteArray key(32, Qt::Uninitialized);
    // This first derivation only prepares the ciphertext. The loop repeats it with the same
    // passphrase, salt and round count, and any difference would yield another key and make the
    // comparison fail.
    PKCS5_PBKDF2_HMAC(passphrase.constData(), int(passphrase.size()),
        reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), 600000, EVP_sha256(), 32,
        reinterpret_cast<unsigned char*>(key.data()));
    QByteArray tag;
    const QByteArray plaintext = alice().privateKey.toUtf8();
    const QByteArray ciphertext = rawGcm(key, iv, plaintext, tag, true);
    bool opened = true;
    for (auto _ : state) {
        // The key is derived afresh each time because the derivation is the main cost being
        // measured; reusing the key from above would leave only the AES step.
        QByteArray derived(32, Qt::Uninitialized);
        PKCS5_PBKDF2_HMAC(passphrase.constData(), int(passphrase.size()),
            reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), 600000, EVP_sha256(),
            32, reinterpret_cast<unsigned char*>(derived.data()));
        opened = rawGcm(derived, iv, ciphertext, tag, false) == plaintext && opened;
    }
    if (!opened) {
        state.SkipWithError("raw blob did not open");
    }
}
BENCHMARK(BM_PrivateKeyBlobOpenRawOpenSsl)->Unit(benchmark::kMillisecond)->Iterations(12);

} // namespace

int main(int argc, char** argv)
{
    // Initialize removes the flags it recognises from argc and argv, so the pinned run at the end
    // receives what is left.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
