#pragma once

// Constants of the official release track. Every update manifest is verified against the release
// public key; only the public half is ever built in (the private half stays with the signing step).
// The key is also a setting (see ReleaseKeyConfig), with this text as its default.
namespace ZirovaRelease {

// PEM SubjectPublicKeyInfo of the RSA-4096 release key, without a trailing newline.
constexpr char OFFICIAL_PUBLIC_KEY[] = "-----BEGIN PUBLIC KEY-----\n"
                                       "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEArezZ6J21QQIbMrcR8DfF\n"
                                       "XFDxc9ScuxRfdj1YwJX3x7ziW06zlEoNj6GhE/zB7KRFtYRshNidbwdIHzRLuxqE\n"
                                       "KDTd9hkBO7ZLDPSUmMNdLw1ycvi0TK4pip6ZyvGCXafcNAfdzXBiujTmS24Uzfqy\n"
                                       "hHzC6HEasYtnd3CETlSJj1f+n2e0BPCkBMxoMq8SdjLtQA+UV7LPblj4mm0cxafd\n"
                                       "V0+r3EoWQLcl2uZf+mYKYW5SayIpJ3yxixOLSRzc7I3vblyviKOGiECQagAk4t9T\n"
                                       "7bdRjcNJUz8TlrQAPR8RANMCCNJm6huf2For7bm7C717G5NBjPjnv3zqhHjTUi0v\n"
                                       "YUcooyQDBbT4JxJuiawNkyQFb6u2v9YspL9SSbRO6sZ2b78Wbr5LJ+L5+Hv0UQHm\n"
                                       "daBATnPTy/lXH3NpKyYf4O9WRYOr8AQDTXXMC9HVo+mw/TjEtOSMXixAvyoWEap5\n"
                                       "xXFzkfUHcEkFGMUMkBgKXGE2PUzU4WqpH9gntpZ/2zC6CCT45IHgicN+/eTqoYmL\n"
                                       "l86nuM4uYGeUySc+TFqD8qWdvQng0K2YEHutoMrSaTS1Bxxp6ejbMFdV9Lp2OJfc\n"
                                       "NcK8qSvBwNrX6NoiQoVaRxVs2QjWZ4eqdSy+R7mxfPhgo16Yw7B3zlLD9m1d1UJ4\n"
                                       "OgQut3QSqWok9Kv81Ulbl2sCAwEAAQ==\n"
                                       "-----END PUBLIC KEY-----";
constexpr const char* PUBLIC_KEY = OFFICIAL_PUBLIC_KEY;

constexpr char OFFICIAL_KEY_ID[] = "zadadevar-izedidaz";
constexpr const char* KEY_ID = OFFICIAL_KEY_ID;
constexpr char BUILD_TRACK[] = "RELEASE";
constexpr char KEY_ALGORITHM[] = "RSA-SHA256";
constexpr char KEY_CREATED[] = "2025-12-15";

// Peers compare manifests signed under this key byte for byte; a truncated paste must not build.
static_assert(sizeof(OFFICIAL_PUBLIC_KEY) - 1 == 799, "release public key PEM must be 799 characters");

} // namespace ZirovaRelease
