// veilcrypt's decrypt of arbitrary text: protected settings of the legacy
// agent and whatever an installer script passes on the command line. The same
// text, when it can be encrypted, must decrypt again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veilcrypt/cipher/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veilcrypt::cipher;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A fixed test password: the key changes nothing in how the text is read.
    constexpr std::string_view kPassword = "fuzz-password-0123456789abcdefgh";
    auto plain = DecryptString(text, kPassword);
    (void)plain;
    auto sealed = EncryptString(text, kPassword);
    if (!sealed.err && DecryptString(sealed.value, kPassword).err) std::abort();
    return 0;
}
