/*
 * Loads or creates the host's long-term secrets: an identity seed and a TLS private key kept in a
 * SecretStore, and a certificate kept as a private file. The keychain store and the file store
 * share get and set, and FallbackStore tries the keychain first and falls back to files.
 * load_or_create reads each piece and generates only what is missing, so the first run creates
 * everything and later runs reload it. generate_tls builds a self-signed P-256 certificate with
 * OpenSSL, holding each object in Owned so every early return frees it.
 */
#include "host/identity.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "host/fsutil.h"
#include "host/util.h"
#include "proto/b64.h"

namespace quillmar_host::identity {

namespace keychain = quillmar_platform::keychain;
using error::HostError;
using error::IoError;
using quillmar_base::err;

namespace {

constexpr const char* TARGET = "quillmar_host::identity";

// Reads a whole file into wiped memory; nothing when it does not exist.
HostResult<std::optional<SecretBuffer>> read_secret_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<SecretBuffer>();
        return err(HostError(IoError::last_os_error()));
    }
    struct stat st {};
    std::size_t cap = (::fstat(fd, &st) == 0 && st.st_size > 0) ? std::size_t(st.st_size) : 0;
    SecretBuffer buf(cap + 1); // one byte more, to see the end without growing
    std::size_t len = 0;
    for (;;) {
        // Doubling happens only when the file grew after fstat, or fstat failed. A 32-byte file
        // gets a 33-byte buffer, the second read returns 0, and no growth occurs.
        if (len == buf.size()) {
            SecretBuffer bigger(buf.size() * 2);
            std::memcpy(bigger.data(), buf.data(), len);
            buf = std::move(bigger);
        }
        ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            HostError e = IoError::last_os_error();
            ::close(fd);
            return err(std::move(e));
        }
        if (n == 0) break;
        len += std::size_t(n);
    }
    ::close(fd);
    // The result is copied to exactly len bytes, so its size equals the file's length; the seed
    // length check in load_or_create relies on that.
    return std::optional<SecretBuffer>(SecretBuffer::copy_of(buf.span().first(len)));
}

// OpenSSL's queued error text, or `what` when it queued none.
HostError generator_error(std::string_view what) {
    // ERR_clear_error at the start of generate_tls keeps earlier failures out of this text.
    std::string text = util::openssl_error();
    if (text.empty()) return HostError::certificate(std::string(what));
    return HostError::certificate(fmt::format("{}: {}", what, text));
}

struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
// Owned<T> frees its object with the Deleter overload matching T.
template <class T> using Owned = std::unique_ptr<T, Deleter>;

} // namespace

// ---------------------------------------------------------------------------------------------
// Secret stores

KeychainStore::KeychainStore() : keychain_(&keychain::user_keychain()) {}

KeychainStore::KeychainStore(keychain::Keychain& keychain) : keychain_(&keychain) {}

HostResult<std::optional<SecretBuffer>> KeychainStore::get(std::string_view name) {
    keychain::ItemData data;
    keychain::Status status = keychain_->find_generic_password(KEYCHAIN_SERVICE, name, &data);
    // A missing item is a successful empty result. Any other non-success status becomes a Keychain
    // error carrying the status number.
    if (status == keychain::ITEM_NOT_FOUND) return std::optional<SecretBuffer>();
    if (status != keychain::SUCCESS)
        return err(HostError::keychain(fmt::format("read failed ({})", status)));
    return std::optional<SecretBuffer>(SecretBuffer::copy_of(data.bytes()));
}

HostResult<void> KeychainStore::set(std::string_view name, std::span<const std::uint8_t> bytes) {
    keychain::Status status = keychain_->add_generic_password(KEYCHAIN_SERVICE, name, bytes);
    // Adding first and updating only on DUPLICATE_ITEM makes set create or replace.
    if (status == keychain::DUPLICATE_ITEM)
        status = keychain_->update_generic_password(KEYCHAIN_SERVICE, name, bytes);
    if (status != keychain::SUCCESS)
        return err(HostError::keychain(fmt::format("write failed ({})", status)));
    return {};
}

std::filesystem::path FileStore::path_of(std::string_view name) const {
    // Each name maps to its own "<name>.secret" file in the data directory.
    return paths_.data_dir / fmt::format("{}.secret", name);
}

HostResult<std::optional<SecretBuffer>> FileStore::get(std::string_view name) {
    return read_secret_file(path_of(name));
}

HostResult<void> FileStore::set(std::string_view name, std::span<const std::uint8_t> bytes) {
    return fsutil::write_private(path_of(name), bytes);
}

HostResult<std::optional<SecretBuffer>> FallbackStore::get(std::string_view name) {
    auto from_keychain = keychain_->get(name);
    // There are three cases. If the keychain has the item, it is returned. If the keychain answers
    // not found, the file store decides. If the keychain fails, a file copy is returned when
    // present, a file read error is returned as is, and a missing file gives back the keychain's
    // error.
    if (from_keychain && *from_keychain) return from_keychain;
    if (from_keychain) return file_.get(name);

    QLOG_WARN(TARGET, "keychain unavailable, using file store",
              {"error", from_keychain.error().to_string()});
    auto from_file = QM_TRY(file_.get(name));
    if (from_file) return std::optional<SecretBuffer>(std::move(from_file));
    return err(std::move(from_keychain).error());
}

HostResult<void> FallbackStore::set(std::string_view name, std::span<const std::uint8_t> bytes) {
    auto to_keychain = keychain_->set(name, bytes);
    if (to_keychain) return {};
    QLOG_WARN(TARGET, "keychain write failed, using file store",
              {"error", to_keychain.error().to_string()});
    // A secret written here after a keychain failure is still found by get, which consults the
    // file store whenever the keychain has no item or fails.
    return file_.set(name, bytes);
}

std::unique_ptr<SecretStore> default_store(const paths::Paths& paths) {
    return std::make_unique<FallbackStore>(FileStore(paths), std::make_unique<KeychainStore>());
}

// ---------------------------------------------------------------------------------------------
// The certificate

HostResult<TlsMaterial> generate_tls() {
    ERR_clear_error();
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return err(generator_error("could not generate the key pair"));

    Owned<X509> cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
        return err(generator_error("could not create the certificate"));

    // A random positive 127-bit serial, as RFC 5280 asks of serials.
    Owned<BIGNUM> serial(BN_new());
    if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return err(generator_error("could not set the serial number"));

    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("Quillmar Host"), -1, -1,
                                    0) ||
        !X509_set_issuer_name(cert.get(), name))
        return err(generator_error("could not set the distinguished name"));

    // Both instants lie before 2050, so they are written as UTCTime.
    if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20250101000000Z") ||
        !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20450101000000Z"))
        return err(generator_error("could not set the validity"));

    if (!X509_set_pubkey(cert.get(), key.get()))
        return err(generator_error("could not set the public key"));

    Owned<X509_EXTENSION> san(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:quillmar.local"));
    if (!san || !X509_add_ext(cert.get(), san.get(), -1))
        return err(generator_error("could not add the subject alternative name"));

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return err(generator_error("could not sign the certificate"));

    TlsMaterial out;
    // Uses two-pass DER encoding: a null output pointer only returns the length, and the second
    // call writes and advances p.
    int cert_len = i2d_X509(cert.get(), nullptr);
    if (cert_len <= 0) return err(generator_error("could not encode the certificate"));
    out.cert_der.resize(std::size_t(cert_len));
    unsigned char* p = out.cert_der.data();
    i2d_X509(cert.get(), &p);

    // The private key is encoded as PKCS#8 DER straight into a SecretBuffer.
    Owned<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
    int key_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
    if (key_len <= 0) return err(generator_error("could not encode the private key"));
    out.key_der = SecretBuffer(std::size_t(key_len));
    p = out.key_der.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The identity

HostResult<HostIdentity> HostIdentity::load_or_create(const paths::Paths& paths,
                                                      SecretStore& store) {
    using quillmar_proto::crypto::Identity;

    // The seed lives in its own block, so its buffer is released before the TLS step.
    std::optional<Identity> identity;
    {
        auto seed = QM_TRY(store.get(HOST_KEY));
        if (seed) {
            // A seed of any other length is rejected rather than truncated or padded.
            if (seed->size() != quillmar_proto::crypto::SEED_LEN)
                return err(HostError::invalid("stored host key has the wrong length"));
            identity.emplace(Identity::from_secret_bytes(
                std::span<const std::uint8_t, quillmar_proto::crypto::SEED_LEN>(seed->data(),
                                                                                seed->size())));
        } else {
            auto made = Identity::generate();
            if (!made) return err(HostError(made.error()));
            identity.emplace(std::move(made).value());
            // The new seed is stored before any use. If storing fails, the whole call fails, so a
            // key that was never saved is never used.
            QM_TRY(store.set(HOST_KEY, identity->seed()));
            QLOG_INFO(TARGET, "created host identity", {"store", store.kind()});
        }
    }

    const auto cert_path = paths.cert_file();
    auto cert = QM_TRY(fsutil::read_file(cert_path));
    auto key = QM_TRY(store.get(TLS_KEY));

    TlsMaterial tls;
    // If either piece is missing, both are regenerated, so a fresh key and certificate are saved
    // together.
    if (!cert || !key) {
        tls = QM_TRY(generate_tls());
        QM_TRY(store.set(TLS_KEY, tls.key_der.span()));
        QM_TRY(fsutil::write_private(cert_path, tls.cert_der));
        QLOG_INFO(TARGET, "created TLS certificate", {"store", store.kind()});
    } else {
        tls.cert_der = std::move(*cert);
        tls.key_der = std::move(*key);
    }

    auto cert_digest = quillmar_proto::crypto::sha256(tls.cert_der);
    // Braced initialisers run left to right, so the fingerprint and host id are read before the
    // identity is moved. The certificate digest is the base64 of SHA-256 over its DER bytes.
    HostIdentity out{
        std::move(tls),      identity->fingerprint_b64(), quillmar_proto::b64::encode(cert_digest),
        identity->host_id(), std::move(*identity),
    };
    return out;
}

} // namespace quillmar_host::identity
