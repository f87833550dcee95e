// The unlock password in the user's keychain: the generic password of the service
// "com.tovenk.quillmar.unlock" and the account "unlock".
#pragma once

#include <string_view>

#include "input/system/unlock.h"
#include "platform/keychain.h"

namespace quillmar_input::system::keychain {

inline constexpr std::string_view UNLOCK_SERVICE = "com.tovenk.quillmar.unlock";
inline constexpr std::string_view UNLOCK_ACCOUNT = "unlock";

class KeychainPasswordStore final : public unlock::PasswordStore {
public:
    // Reads the user's keychain.
    KeychainPasswordStore() = default;
    // Reads `keychain` instead, which must outlive the store (tests).
    explicit KeychainPasswordStore(quillmar_platform::keychain::Keychain& keychain)
        : keychain_(&keychain) {}

    // None when the item does not exist; InputError::System "keychain read failed ({status})" for
    // any other failing status, and "unlock password is not UTF-8" for data that is not.
    InputResult<std::optional<quillmar_proto::SecretBuffer>> get() override;

private:
    quillmar_platform::keychain::Keychain* keychain_ = nullptr;
};

} // namespace quillmar_input::system::keychain
