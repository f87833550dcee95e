/*
 * Reads the unlock password from the injected keychain, or from the user's keychain when none was
 * given, and returns a copy only after checking it is valid UTF-8.
 */
#include "input/system/keychain.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quillmar_input::system::keychain {

namespace kc = quillmar_platform::keychain;
using quillmar_base::err;
using quillmar_proto::SecretBuffer;

InputResult<std::optional<SecretBuffer>> KeychainPasswordStore::get() {
    auto& keychain = keychain_ ? *keychain_ : kc::user_keychain();
    // Wiped and freed when it goes, on every path.
    kc::ItemData data;
    auto status = keychain.find_generic_password(UNLOCK_SERVICE, UNLOCK_ACCOUNT, &data);
    // A missing item is not an error and gives an empty optional.
    if (status == kc::ITEM_NOT_FOUND) return std::optional<SecretBuffer>{};
    if (status != kc::SUCCESS)
        return err(InputError::system(fmt::format("keychain read failed ({})", status)));
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (!quillmar_base::utf8::is_valid(text))
        return err(InputError::system("unlock password is not UTF-8"));
    // The bytes are copied into a SecretBuffer so that the result outlives data.
    return std::optional(SecretBuffer::copy_of(data.bytes()));
}

} // namespace quillmar_input::system::keychain
