/*
 * Keeps one base64-encoded key in the Secret Service through libsecret's blocking password calls.
 * Each call runs under a helper whose second thread cancels it at the time-out, and a cancelled
 * call comes back as a GError like other failures. The factory makes a trial read before it hands
 * out a store. The object itself holds no key; the schema and the user attribute are shared
 * statics. Without libsecret in the build the same methods just report failure.
 */
#include "platform/secretservicekeystore.h"

#include "platform/machineidentity.h"

#include <QDir>
#include <QFileInfo>

#ifdef ZIROVA_HAVE_LIBSECRET
// GLib names struct members "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace {

// Only looks for signs of a bus and does not connect. An explicit address wins; otherwise the
// usual socket is looked for, so with XDG_RUNTIME_DIR at /run/user/1000 the file
// /run/user/1000/bus decides.
bool sessionBusKnown()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtimeDirectory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDirectory.isEmpty() && QFileInfo::exists(runtimeDirectory + "/bus");
}

#ifdef ZIROVA_HAVE_LIBSECRET

// The schema name and both attributes together identify the stored item. Changing any of them
// means a key stored earlier is no longer found. The entry with a null name ends the attribute
// list.
const SecretSchema* masterKeySchema()
{
    static const SecretSchema schema = { "net.zirova.ZirovaNet.MasterKey", SECRET_SCHEMA_NONE,
        { { "application", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "user", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SecretSchemaAttributeType(0) } },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
    return &schema;
}

// The user id as text, since the schema declares the attribute as a string. Being static, it keeps
// the constData() pointers passed to libsecret valid for the whole call.
const QByteArray& userAttribute()
{
    static const QByteArray user = QByteArray::number(MachineIdentity::userId());
    return user;
}

// Runs a blocking libsecret call and cancels it when it takes longer than the time-out.
template<typename Call> void runWithTimeout(Call call)
{
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // The thread uses the locals above by reference, so it must be joined before this function
    // returns. wait_for gives the value of done: false means the time ran out while the call was
    // still going.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(
                lock, std::chrono::milliseconds(SecretServiceKeyStore::TimeoutMs), [&] { return done; })) {
            // This asks the call to stop; the calling thread goes on once libsecret has returned
            // with an error.
            g_cancellable_cancel(cancellable);
        }
    });
    call(cancellable);
    {
        // Set under the mutex so the watchdog cannot miss the wake-up between testing done and
        // going to sleep. If the call ends before the watchdog starts waiting, the test succeeds
        // at once and no time-out is sat through.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_one();
    // Joined before the unref, because the watchdog may still be using cancellable.
    watchdog.join();
    g_object_unref(cancellable);
}

// Takes ownership of error: the message is copied before the free, and the caller must not use the
// pointer again. Null is accepted.
QString takeError(GError* error)
{
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    if (error) {
        g_error_free(error);
    }
    return text;
}

#endif

} // namespace

std::unique_ptr<SecretServiceKeyStore> SecretServiceKeyStore::createIfAvailable()
{
#ifdef ZIROVA_HAVE_LIBSECRET
    if (!sessionBusKnown()) {
        return nullptr;
    }
    std::unique_ptr<SecretServiceKeyStore> store(new SecretServiceKeyStore());
    QByteArray probe;
    // Only Failed rules the store out. Missing means the service answered and simply has no key
    // yet, so one can be written.
    if (store->readMasterKey(probe) == ReadResult::Failed) {
        return nullptr;
    }
    // The trial read may have fetched the real key, so its bytes are overwritten before the buffer
    // is released.
    probe.fill('\0');
    return store;
#else
    Q_UNUSED(sessionBusKnown);
    return nullptr;
#endif
}

QString SecretServiceKeyStore::name() const
{
    return QStringLiteral("secret-service");
}

PlatformKeyStore::ReadResult SecretServiceKeyStore::readMasterKey(QByteArray& key, QString* errorText)
{
#ifdef ZIROVA_HAVE_LIBSECRET
    GError* error = nullptr;
    gchar* secret = nullptr;
    runWithTimeout([&](GCancellable* cancellable) {
        secret = secret_password_lookup_sync(masterKeySchema(), cancellable, &error, "application",
            "ZirovaNet", "user", userAttribute().constData(), nullptr);
    });
    if (error) {
        if (errorText) {
            *errorText = takeError(error);
        } else {
            g_error_free(error);
        }
        return ReadResult::Failed;
    }
    // No secret and no error is how libsecret says that no item matches, which keeps a first start
    // apart from a failed lookup.
    if (!secret) {
        return ReadResult::Missing;
    }
    key = QByteArray::fromBase64(QByteArray(secret));
    // The string belongs to libsecret's allocator; this call also clears its memory before freeing
    // it.
    secret_password_free(secret);
    if (key.isEmpty()) {
        if (errorText) {
            *errorText = QStringLiteral("the stored secret is not a key");
        }
        return ReadResult::Unreadable;
    }
    return ReadResult::Loaded;
#else
    Q_UNUSED(key);
    if (errorText) {
        *errorText = QStringLiteral("built without Secret Service support");
    }
    return ReadResult::Failed;
#endif
}

bool SecretServiceKeyStore::writeMasterKey(const QByteArray& key, QString* errorText)
{
#ifdef ZIROVA_HAVE_LIBSECRET
    // libsecret takes the password as a C string, and a raw key could contain a zero byte that
    // would cut it short.
    QByteArray encoded = key.toBase64();
    GError* error = nullptr;
    gboolean stored = FALSE;
    runWithTimeout([&](GCancellable* cancellable) {
        stored = secret_password_store_sync(masterKeySchema(), SECRET_COLLECTION_DEFAULT,
            "ZirovaNet settings master key", encoded.constData(), cancellable, &error, "application",
            "ZirovaNet", "user", userAttribute().constData(), nullptr);
    });
    encoded.fill('\0');
    if (!stored || error) {
        // Called even when nobody wants the text, because it also frees the error.
        const QString text = takeError(error);
        if (errorText) {
            *errorText = text;
        }
        return false;
    }
    return true;
#else
    Q_UNUSED(key);
    if (errorText) {
        *errorText = QStringLiteral("built without Secret Service support");
    }
    return false;
#endif
}

bool SecretServiceKeyStore::deleteMasterKey(QString* errorText)
{
#ifdef ZIROVA_HAVE_LIBSECRET
    GError* error = nullptr;
    runWithTimeout([&](GCancellable* cancellable) {
        secret_password_clear_sync(masterKeySchema(), cancellable, &error, "application", "ZirovaNet", "user",
            userAttribute().constData(), nullptr);
    });
    // Only an error counts as failure. The call's own result is not used, as it is also false when
    // there was nothing to remove; deleting an absent key therefore succeeds.
    if (error) {
        const QString text = takeError(error);
        if (errorText) {
            *errorText = text;
        }
        return false;
    }
    return true;
#else
    if (errorText) {
        *errorText = QStringLiteral("built without Secret Service support");
    }
    return false;
#endif
}
