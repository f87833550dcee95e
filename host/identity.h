// The host's two long-lived credentials, its Ed25519 key and its self-signed TLS certificate,
// and the stores that keep their secrets: the user's keychain, falling back to private files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"
#include "host/paths.h"
#include "platform/keychain.h"
#include "proto/crypto.h"
#include "proto/secret.h"

namespace quillmar_host::identity {

using quillmar_proto::SecretBuffer;

// The keychain service of the host's secrets, and the names of the two secrets (keychain
// accounts, and the stems of their ".secret" files).
inline constexpr std::string_view KEYCHAIN_SERVICE = "com.tovenk.quillmar.host";
inline constexpr std::string_view HOST_KEY = "host-ed25519";
inline constexpr std::string_view TLS_KEY = "tls-key";

// A place for named secrets.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret's bytes, nothing when there is no such secret, or an error.
    virtual HostResult<std::optional<SecretBuffer>> get(std::string_view name) = 0;
    // Stores the bytes under the name, replacing any earlier value.
    virtual HostResult<void> set(std::string_view name, std::span<const std::uint8_t> bytes) = 0;
    // A fixed text naming the store, for log lines.
    virtual std::string_view kind() const = 0;
};

// Generic passwords of KEYCHAIN_SERVICE, one account per secret.
class KeychainStore final : public SecretStore {
public:
    // The logged-in user's keychain.
    KeychainStore();
    explicit KeychainStore(quillmar_platform::keychain::Keychain& keychain);

    HostResult<std::optional<SecretBuffer>> get(std::string_view name) override;
    HostResult<void> set(std::string_view name, std::span<const std::uint8_t> bytes) override;
    std::string_view kind() const override { return "keychain"; }

private:
    quillmar_platform::keychain::Keychain* keychain_;
};

// One private file per secret, "{name}.secret" in the data directory.
class FileStore final : public SecretStore {
public:
    explicit FileStore(paths::Paths paths) : paths_(std::move(paths)) {}

    std::filesystem::path path_of(std::string_view name) const;

    HostResult<std::optional<SecretBuffer>> get(std::string_view name) override;
    HostResult<void> set(std::string_view name, std::span<const std::uint8_t> bytes) override;
    std::string_view kind() const override { return "file"; }

private:
    paths::Paths paths_;
};

// The keychain first, the files when the keychain fails. A secret the keychain does not hold is
// also looked for in the files (where an earlier fallback may have put it). When the keychain
// cannot be read and no file holds the secret, the keychain's error is returned: the secret may
// well exist in the keychain, and answering "nothing" would have the caller replace it.
class FallbackStore final : public SecretStore {
public:
    FallbackStore(FileStore file, std::unique_ptr<SecretStore> keychain)
        : file_(std::move(file)), keychain_(std::move(keychain)) {}

    HostResult<std::optional<SecretBuffer>> get(std::string_view name) override;
    HostResult<void> set(std::string_view name, std::span<const std::uint8_t> bytes) override;
    std::string_view kind() const override { return "keychain+file"; }

private:
    FileStore file_;
    std::unique_ptr<SecretStore> keychain_;
};

// A FallbackStore over the user's keychain and the files of `paths`.
std::unique_ptr<SecretStore> default_store(const paths::Paths& paths);

// The TLS certificate in DER and its private key as PKCS#8 DER (wiped when released).
struct TlsMaterial {
    std::vector<std::uint8_t> cert_der;
    SecretBuffer key_der;
};

// A fresh ECDSA P-256 key and a certificate self-signed with it (SHA-256): subject and issuer
// CN=Quillmar Host, the DNS name quillmar.local, valid from 2025-01-01 to 2045-01-01 UTC.
// Failures are Certificate with OpenSSL's error text.
HostResult<TlsMaterial> generate_tls();

struct HostIdentity {
    TlsMaterial tls;
    std::string fingerprint;      // base64url SHA-256 of the host public key (43 characters)
    std::string cert_fingerprint; // base64url SHA-256 of tls.cert_der (43 characters)
    std::string host_id;          // 16 characters
    quillmar_proto::crypto::Identity identity;

    // Loads the host key, the certificate and its key, making whatever is missing.
    static HostResult<HostIdentity> load_or_create(const paths::Paths& paths, SecretStore& store);
};

} // namespace quillmar_host::identity
