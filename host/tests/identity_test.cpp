/*
 * Tests three things: the self-signed TLS pair that generate_tls makes; the file store and the
 * keychain store that secrets can live in; and HostIdentity::load_or_create, which reads or
 * creates the host key and the TLS key through a store and keeps the certificate as a private file
 * in the data directory. OpenSSL is used directly to parse the DER certificate and the PKCS#8 key,
 * so the profile checks don't depend on the code under test. ScriptedKeychain lets a test preload
 * items and inject status codes per operation. CaptureSink records log lines so tests can count
 * warnings and creation messages. The Fixture ties a temporary data directory, a scripted keychain
 * and a FallbackStore together for the load tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "host/fsutil.h"
#include "host/identity.h"
#include "platform/testing/keychain.h"
#include "platform/testing/temp_dir.h"
#include "proto/b64.h"

namespace fs = std::filesystem;
using namespace quillmar_host;
using namespace quillmar_host::identity;
using quillmar_base::log::CaptureSink;
using quillmar_platform::testing::ScopedEnv;
using quillmar_platform::testing::ScriptedKeychain;
using quillmar_platform::testing::slurp;
using quillmar_platform::testing::spit;
using quillmar_platform::testing::TempDir;
namespace keychain = quillmar_platform::keychain;

namespace {

// Keychain status that the scripted keychain returns for reads in several tests; the error text
// then shows it in parentheses.
constexpr keychain::Status INTERACTION_NOT_ALLOWED = -25308;

// Copies bytes into a vector so that spans, strings and keychain items can be compared with
// EXPECT_EQ.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}
std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// One deleter serves both OpenSSL object types through overloads, which lets the two unique_ptr
// aliases below share it.
struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, X509Deleter>;

// Parses DER into an X509. The end-pointer check catches bytes left after the certificate, which a
// successful d2i_X509 does not reject on its own.
X509Ptr parse_cert(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
    EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the certificate";
    return cert;
}

// Reads PKCS#8 DER and nothing else.
PKeyPtr parse_pkcs8(const SecretBuffer& der) {
    // Decoding a PKCS8_PRIV_KEY_INFO first, rather than using a generic key reader, makes any
    // other key encoding fail here and return null.
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
    if (!p8) return nullptr;
    PKeyPtr key(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    return key;
}

// True only when both parse and X509_check_private_key finds that the certificate's public key
// matches the private key.
bool key_matches(const TlsMaterial& tls) {
    auto cert = parse_cert(tls.cert_der);
    auto key = parse_pkcs8(tls.key_der);
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

// Converts an ASN.1 time to a UTC time_t. timegm is used rather than mktime so that the local time
// zone cannot shift the result.
std::time_t asn1_to_time(const ASN1_TIME* t) {
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return timegm(&tm);
}

} // namespace

// Checks the generate_tls profile field by field: key type and curve, signature algorithm,
// self-signature, version, names, validity and key encoding.
TEST(GenerateTls, CertificateProfile) {
    auto tls = generate_tls();
    ASSERT_TRUE(tls) << tls.error().to_string();
    auto cert = parse_cert(tls->cert_der);
    ASSERT_TRUE(cert);

    // ECDSA on P-256, signed with SHA-256, by its own key.
    PKeyPtr pub(X509_get_pubkey(cert.get()));
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub.get()), EVP_PKEY_EC);
    // EVP_PKEY_get_group_name writes the curve's short name into group, and the 64-byte buffer
    // bounds it.
    char group[64] = {};
    size_t group_len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub.get(), group, sizeof group, &group_len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1);
    // X509_VERSION_3 is the encoded value 2, which the openssl text test below sees as "Version: 3
    // (0x2)".
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    // Subject and issuer: the one common name.
    for (X509_NAME* name : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
        ASSERT_EQ(X509_NAME_entry_count(name), 1);
        char cn[64] = {};
        // The return value is the text length, 13 for the expected common name; with the entry
        // count of 1, no other name component is allowed.
        ASSERT_EQ(X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn), 13);
        EXPECT_STREQ(cn, "Quillmar Host");
    }

    // The one DNS name.
    auto* sans = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    // X509_get_ext_d2i returns a newly decoded copy of the extension, which is freed below with
    // GENERAL_NAMES_free.
    ASSERT_NE(sans, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
    GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
    ASSERT_EQ(san->type, GEN_DNS);
    // The DNS name is read with its explicit length, because an ASN.1 string is not guaranteed to
    // be zero-terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName)),
                          ASN1_STRING_length(san->d.dNSName)),
              "quillmar.local");
    GENERAL_NAMES_free(sans);

    EXPECT_EQ(asn1_to_time(X509_get0_notBefore(cert.get())), 1735689600); // 2025-01-01T00:00:00Z
    EXPECT_EQ(asn1_to_time(X509_get0_notAfter(cert.get())), 2366841600);  // 2045-01-01T00:00:00Z

    // The key is PKCS#8 and belongs to the certificate.
    EXPECT_TRUE(key_matches(*tls));

    // Every call makes a new pair.
    auto again = generate_tls();
    ASSERT_TRUE(again);
    // Fresh random keys make each certificate's DER differ, so equal bytes would mean a pair was
    // reused.
    EXPECT_NE(again->cert_der, tls->cert_der);
}

// KeychainStore maps get to a find and set to an add, or to an update when the item already
// exists. A missing item is a success with no value. A failing status becomes a keychain error
// naming the operation (read or write) and the status.
TEST(KeychainStore, ReadsAddsAndUpdatesGenericPasswords) {
    ScriptedKeychain kc;
    KeychainStore store(kc);
    EXPECT_EQ(store.kind(), "keychain");

    auto none = store.get("tls-key");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(store.set("tls-key", bytes_of("one")));
    ASSERT_TRUE(store.set("tls-key", bytes_of("two"))); // exists: updated in place
    // Items are keyed by the store's fixed service name and the secret's name.
    EXPECT_EQ(kc.item("com.tovenk.quillmar.host", "tls-key"), bytes_of("two"));
    auto got = store.get("tls-key");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->view(), "two");

    // The injected read status comes back verbatim inside the error text.
    kc.next(ScriptedKeychain::Op::Find, INTERACTION_NOT_ALLOWED);
    auto failed = store.get("tls-key");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "keychain: read failed (-25308)");

    kc.next(ScriptedKeychain::Op::Update, -25293);
    auto write = store.set("tls-key", bytes_of("three"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().to_string(), "keychain: write failed (-25293)");

    // A name not yet stored goes the Add path. NOT_AVAILABLE is the status the expected text shows
    // as -25291.
    kc.next(ScriptedKeychain::Op::Add, keychain::NOT_AVAILABLE);
    EXPECT_EQ(store.set("host-ed25519", bytes_of("x")).error().to_string(),
              "keychain: write failed (-25291)");
}

// FileStore keeps each secret as "<name>.secret" in data_dir, written with mode 0600. A
// 100000-byte secret checks that large values round-trip whole.
TEST(FileStore, OnePrivateFilePerSecret) {
    TempDir dir;
    auto paths = paths::Paths::under_home(dir.path());
    ASSERT_TRUE(fsutil::create_private_dir(paths.data_dir));
    FileStore store(paths);
    EXPECT_EQ(store.kind(), "file");
    EXPECT_EQ(store.path_of("tls-key"), paths.data_dir / "tls-key.secret");

    auto none = store.get("tls-key");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store.set("tls-key", bytes_of(std::string(100000, 'k'))));
    struct stat st {};
    ASSERT_EQ(::stat(store.path_of("tls-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto got = store.get("tls-key");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->view(), std::string(100000, 'k'));

    // A directory at a secret's path is an Io error rather than an absent secret.
    fs::create_directory(store.path_of("host-ed25519"));
    auto isdir = store.get("host-ed25519");
    ASSERT_FALSE(isdir);
    EXPECT_EQ(isdir.error().kind(), HostError::Kind::Io);
}

namespace {

// A data directory, a scripted keychain and the fallback store over both.
struct Fixture {
    TempDir dir;
    // Declared after dir, and members initialise in declaration order, so the temporary directory
    // already exists when under_home reads its path.
    paths::Paths paths = paths::Paths::under_home(dir.path());
    ScriptedKeychain kc;
    CaptureSink logs;

    // The data directory must exist before any store writes into it.
    Fixture() { EXPECT_TRUE(fsutil::create_private_dir(paths.data_dir)); }

    // Each call builds a new FallbackStore over the same data directory and scripted keychain.
    // Between loads, state lives only in those two places.
    FallbackStore store() {
        return FallbackStore(FileStore(paths), std::make_unique<KeychainStore>(kc));
    }
    HostResult<HostIdentity> load() {
        auto s = store();
        return HostIdentity::load_or_create(paths, s);
    }
    fs::path secret_file(std::string_view name) const {
        return paths.data_dir / (std::string(name) + ".secret");
    }
    // Counts the captured log lines that carry this message.
    std::size_t count(std::string_view message) const { return logs.find(message).size(); }
};

// A 32-byte seed of one repeated byte, so the keychain and file sources give different host ids.
std::vector<std::uint8_t> seed_of(std::uint8_t fill) {
    return std::vector<std::uint8_t>(32, fill);
}

// Derives the host id that a seed yields, to tell which stored key load_or_create used.
std::string host_id_of(const std::vector<std::uint8_t>& seed) {
    return quillmar_proto::crypto::Identity::from_secret_bytes(
               std::span<const std::uint8_t, 32>(seed.data(), 32))
        .host_id();
}

} // namespace

// Uses default_store and keychain::user_keychain with HOME set to a temporary directory, across
// three starts: first creation, a reload that creates nothing, and a reload after the certificate
// is lost.
TEST(HostIdentity, FirstStartThenSecondStartInTheUserKeychain) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    auto paths = paths::Paths::under_home(home.path());
    ASSERT_TRUE(fsutil::create_private_dir(paths.data_dir));
    CaptureSink logs;

    auto store = default_store(paths);
    EXPECT_EQ(store->kind(), "keychain+file");
    auto first = HostIdentity::load_or_create(paths, *store);
    ASSERT_TRUE(first) << first.error().to_string();
    // Each creation logs exactly one Info line under the identity target, naming the store kind in
    // use.
    for (const char* message : {"created host identity", "created TLS certificate"}) {
        auto lines = logs.find(message, "quillmar_host::identity");
        ASSERT_EQ(lines.size(), 1u) << message;
        EXPECT_EQ(lines[0].level, quillmar_base::log::Level::Info);
        EXPECT_EQ(*lines[0].field("store"), "keychain+file");
    }
    EXPECT_TRUE(key_matches(first->tls));
    // The host id has 16 characters and the certificate fingerprint 43. fingerprint mirrors the
    // identity's own base64 fingerprint.
    EXPECT_EQ(first->host_id.size(), 16u);
    EXPECT_EQ(first->fingerprint, first->identity.fingerprint_b64());
    EXPECT_EQ(first->cert_fingerprint.size(), 43u);

    // The keychain holds both secrets; no secret file was written.
    keychain::ItemData item;
    // KEYCHAIN_SERVICE, HOST_KEY and TLS_KEY are the service and item names that load_or_create
    // writes. The host key item holds a 32-byte seed and the TLS item holds the PKCS#8 key bytes.
    ASSERT_EQ(keychain::user_keychain().find_generic_password(KEYCHAIN_SERVICE, HOST_KEY, &item),
              keychain::SUCCESS);
    EXPECT_EQ(item.size(), 32u);
    ASSERT_EQ(keychain::user_keychain().find_generic_password(KEYCHAIN_SERVICE, TLS_KEY, &item),
              keychain::SUCCESS);
    EXPECT_EQ(bytes_of(item.bytes()), bytes_of(first->tls.key_der.span()));
    EXPECT_FALSE(fs::exists(paths.data_dir / "host-ed25519.secret"));
    EXPECT_FALSE(fs::exists(paths.data_dir / "tls-key.secret"));
    struct stat st {};
    // Only the certificate goes to disk, as a 0600 file with the exact DER.
    ASSERT_EQ(::stat(paths.cert_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(bytes_of(slurp(paths.cert_file())), first->tls.cert_der);

    // The second start creates nothing and finds the same identity.
    logs.clear();
    auto second = HostIdentity::load_or_create(paths, *default_store(paths));
    ASSERT_TRUE(second);
    EXPECT_FALSE(logs.contains("created host identity"));
    EXPECT_FALSE(logs.contains("created TLS certificate"));
    EXPECT_EQ(second->host_id, first->host_id);
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->cert_fingerprint, first->cert_fingerprint);
    EXPECT_TRUE(key_matches(second->tls));

    // Without the certificate a new pair is made; the host key stays.
    fs::remove(paths.cert_file());
    // With the certificate gone, a new TLS pair is made and the host key is kept. So host_id and
    // fingerprint stay the same, and cert_fingerprint changes.
    auto third = HostIdentity::load_or_create(paths, *default_store(paths));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->host_id, first->host_id);
    EXPECT_EQ(third->fingerprint, first->fingerprint);
    EXPECT_NE(third->cert_fingerprint, first->cert_fingerprint);
    EXPECT_TRUE(key_matches(third->tls));
}

// What load_or_create does for each keychain behaviour, with and without secret files left by an
// earlier fallback. Only "not found" in both places makes a new secret.
TEST(HostIdentity, SecretStoreMatrix) {
    // Empty holds no items, Holds holds both keys, HoldsOnlyHostKey holds the host key alone,
    // ReadFails fails every Find, and AllFail fails every operation.
    enum class Keychain { Empty, Holds, ReadFails, AllFail, HoldsOnlyHostKey };
    struct Case {
        const char* name;
        Keychain keychain;
        bool files;
        // Expectations.
        const char* error;         // nullptr: success
        const char* host_key_from; // "keychain", "file" or "new"
        // How many "keychain unavailable, using file store" warnings are expected.
        std::size_t read_warnings;
    };
    // With files present, a failing keychain is warned about once per secret, two in all, and the
    // files supply both keys. With no files, the first failed read stops the load after one
    // warning. HoldsOnlyHostKey takes the host key from the keychain even though a file also holds
    // one, while the TLS key comes from its file.
    const Case cases[] = {
        {"empty keychain, no files", Keychain::Empty, false, nullptr, "new", 0},
        {"empty keychain, files", Keychain::Empty, true, nullptr, "file", 0},
        {"keychain holds, no files", Keychain::Holds, false, nullptr, "keychain", 0},
        {"keychain holds, files", Keychain::Holds, true, nullptr, "keychain", 0},
        {"keychain without tls-key, files", Keychain::HoldsOnlyHostKey, true, nullptr, "keychain",
         0},
        {"keychain read fails, no files", Keychain::ReadFails, false,
         "keychain: read failed (-25308)", nullptr, 1},
        {"keychain read fails, files", Keychain::ReadFails, true, nullptr, "file", 2},
        {"keychain fails on every call, no files", Keychain::AllFail, false,
         "keychain: read failed (-25291)", nullptr, 1},
        {"keychain fails on every call, files", Keychain::AllFail, true, nullptr, "file", 2},
    };

    // One prior TLS pair is shared by all cases, so the certificate on disk matches whichever
    // store supplies the TLS key.
    auto prior = generate_tls();
    ASSERT_TRUE(prior);
    const auto keychain_seed = seed_of(0x11), file_seed = seed_of(0x22);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string svc(KEYCHAIN_SERVICE);
        if (c.keychain == Keychain::Holds || c.keychain == Keychain::HoldsOnlyHostKey)
            f.kc.put(svc, std::string(HOST_KEY), keychain_seed);
        if (c.keychain == Keychain::Holds)
            f.kc.put(svc, std::string(TLS_KEY), bytes_of(prior->key_der.span()));
        // A certificate file accompanies every case that stores a TLS key, so each stored pair is
        // complete.
        if (c.keychain == Keychain::Holds || c.files) {
            ASSERT_TRUE(fsutil::write_private(f.paths.cert_file(), prior->cert_der));
        }
        if (c.files) {
            ASSERT_TRUE(fsutil::write_private(f.secret_file(HOST_KEY), file_seed));
            ASSERT_TRUE(fsutil::write_private(f.secret_file(TLS_KEY), prior->key_der.span()));
        }
        if (c.keychain == Keychain::ReadFails)
            f.kc.always(ScriptedKeychain::Op::Find, INTERACTION_NOT_ALLOWED);
        if (c.keychain == Keychain::AllFail) f.kc.always_all(keychain::NOT_AVAILABLE);
        // These snapshots, taken before loading, let the checks below show that nothing was added
        // or rewritten.
        const auto items_before = f.kc.item_count();
        const auto cert_before = fs::exists(f.paths.cert_file()) ? slurp(f.paths.cert_file()) : "";

        auto id = f.load();
        EXPECT_EQ(f.count("keychain unavailable, using file store"), c.read_warnings);
        if (c.error) {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().to_string(), c.error);
            // Nothing was made or replaced anywhere.
            EXPECT_EQ(f.kc.item_count(), items_before);
            EXPECT_FALSE(fs::exists(f.secret_file(HOST_KEY)));
            EXPECT_FALSE(fs::exists(f.paths.cert_file()));
            EXPECT_FALSE(f.logs.contains("created host identity"));
            // An error case has no key source to compare, so it stops here.
            continue;
        }
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_TRUE(key_matches(id->tls));
        const std::string from = c.host_key_from;
        if (from == "keychain") {
            EXPECT_EQ(id->host_id, host_id_of(keychain_seed));
        } else if (from == "file") {
            EXPECT_EQ(id->host_id, host_id_of(file_seed));
        }
        // Only a new key logs creation. Both secrets then go to the keychain and no host key file
        // is written.
        EXPECT_EQ(f.count("created host identity"), from == "new" ? 1u : 0u);
        if (from == "new") {
            EXPECT_EQ(f.kc.item(svc, std::string(HOST_KEY)), bytes_of(id->identity.seed()));
            EXPECT_EQ(f.kc.item(svc, std::string(TLS_KEY)), bytes_of(id->tls.key_der.span()));
            EXPECT_FALSE(fs::exists(f.secret_file(HOST_KEY)));
        } else {
            // The stored pair is used unchanged.
            EXPECT_EQ(f.count("created TLS certificate"), 0u);
            // When keys are reused, the certificate comes from disk unchanged and the keychain
            // gains no item.
            EXPECT_EQ(id->tls.cert_der, prior->cert_der);
            EXPECT_EQ(slurp(f.paths.cert_file()), cert_before);
            EXPECT_EQ(f.kc.item_count(), items_before);
        }
    }
}

// Every keychain add fails, so each of the two new secrets falls back to a file. Each fallback
// logs a warning whose error field holds the keychain error, and the keychain ends with no items.
TEST(HostIdentity, KeychainWritesFailingFallBackToFiles) {
    Fixture f;
    f.kc.always(ScriptedKeychain::Op::Add, keychain::NOT_AVAILABLE);
    auto first = f.load();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(f.count("keychain write failed, using file store"), 2u);
    auto warning =
        f.logs.find("keychain write failed, using file store", "quillmar_host::identity");
    ASSERT_FALSE(warning.empty());
    EXPECT_EQ(*warning[0].field("error"), "keychain: write failed (-25291)");
    EXPECT_EQ(bytes_of(slurp(f.secret_file(HOST_KEY))), bytes_of(first->identity.seed()));
    EXPECT_EQ(bytes_of(slurp(f.secret_file(TLS_KEY))), bytes_of(first->tls.key_der.span()));
    EXPECT_EQ(f.kc.item_count(), 0u);

    // The next start, with the keychain failing on every call, reads them from the files.
    f.kc.always_all(keychain::NOT_AVAILABLE);
    // With every keychain call now failing, the second load reads both secrets from the files,
    // warns once per secret and creates nothing.
    f.logs.clear();
    auto second = f.load();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->host_id, first->host_id);
    EXPECT_EQ(second->cert_fingerprint, first->cert_fingerprint);
    EXPECT_EQ(f.count("keychain unavailable, using file store"), 2u);
    EXPECT_FALSE(f.logs.contains("created host identity"));
}

// A stored host key must be exactly 32 bytes. Both 31 and 33 are refused with an Invalid error
// rather than trimmed or padded.
TEST(HostIdentity, RefusesWhatItCannotUse) {
    for (std::size_t len : {31u, 33u}) {
        Fixture f;
        f.kc.put(std::string(KEYCHAIN_SERVICE), std::string(HOST_KEY),
                 std::vector<std::uint8_t>(len, 7));
        auto id = f.load();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().to_string(), "invalid: stored host key has the wrong length");
    }
    {
        // A certificate that cannot be read (a directory stands where it should be).
        Fixture f;
        // A directory at the certificate path makes reading it fail with an io error; only the
        // prefix of the text is checked.
        fs::create_directory(f.paths.cert_file());
        auto id = f.load();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().to_string().rfind("io: ", 0), 0u) << id.error().to_string();
    }
    {
        // The certificate cannot be written: the key is already stored, the error returned.
        Fixture f;
        // Without the data directory, the certificate write fails after the TLS key is already in
        // the keychain. The error is returned with the key stored and no creation logged.
        fs::remove_all(f.paths.data_dir);
        auto id = f.load();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().kind(), HostError::Kind::Io);
        EXPECT_TRUE(f.kc.item(std::string(KEYCHAIN_SERVICE), std::string(TLS_KEY)));
        EXPECT_FALSE(f.logs.contains("created TLS certificate"));
    }
    {
        // No randomness for a new host key.
        Fixture f;
        // For this block the entropy source always fails, so creating a new host key fails with
        // the crypto error before anything reaches the keychain.
        quillmar_proto::crypto::ScopedEntropySource broken([](void*, std::size_t) { return -1; });
        auto id = f.load();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().to_string(), "crypto: system randomness unavailable");
        EXPECT_EQ(f.kc.item_count(), 0u);
    }
}

// The certificate as OpenSSL's own command line reads it.
TEST(HostIdentity, OpensslReadsTheCertificateProfile) {
    // Skipped when no openssl command can run. Otherwise its -text output must contain each
    // expected line of the profile.
    if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
    Fixture f;
    auto id = f.load();
    ASSERT_TRUE(id);
    // The path is single-quoted so that spaces in the data directory reach openssl as one
    // argument.
    std::string cmd =
        "openssl x509 -inform der -noout -text -in '" + f.paths.cert_file().string() + "' 2>&1";
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[4096];
    // Reads the merged output until end of file. pclose then gives the exit status, which must be
    // 0.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        text.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << text;
    for (const char* line :
         {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
          "Issuer: CN = Quillmar Host", "Not Before: Jan  1 00:00:00 2025 GMT",
          "Not After : Jan  1 00:00:00 2045 GMT", "Subject: CN = Quillmar Host",
          "Public Key Algorithm: id-ecPublicKey", "ASN1 OID: prime256v1", "NIST CURVE: P-256",
          "X509v3 Subject Alternative Name:", "DNS:quillmar.local"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}
